#!/bin/sh
# The guest's init: loads bandwidth.ko into a real kernel, forwards traffic
# through it and drives it with bwctl and the proc file.
#
#   lan5   10.1.0.5  02:00:00:00:00:05 ─┐
#   lan105 10.1.1.5  02:00:00:00:01:05 ─┤  (shares slot 5: overflow tree)
#   lan6   10.1.0.6  02:00:00:00:00:06 ─┤
#   lan7   10.1.0.7  ...               ─┼─ router: the initial namespace,
#   lan107 10.1.1.7                    ─┤  10.1.0.1 on every LAN veth,
#   lan207 10.1.2.7                    ─┤  192.0.2.1 ── wan 192.0.2.2
#   lan8   10.1.0.8                    ─┘
#
# The module's hook watches the initial namespace only, so that one routes.
# Every echo request counts as upload of its client and every reply as
# download, with the IPv4 length: data size + 28.  Near the end lan5 also
# speaks IPv6 (2001:db8:1::5 and a second address, to 2001:db8:ff::2 on the
# WAN), counted into its IPv4 record once bwctl names vlan5 its LAN.  Sizes stay below the
# MTU so that nothing is fragmented.  Prints "VM TEST PASSED" at the end.

export PATH=/bin:/sbin:/usr/bin:/usr/sbin
IP=/usr/sbin/ip
SETPRIV=/usr/bin/setpriv
BWCTL=/usr/bin/bwctl
PROBE=/usr/bin/bw-policy-probe
WAN=192.0.2.2

# An image for another architecture carries busybox without its applet
# links, which only busybox itself can list: made here, before anything else.
if [ ! -e /bin/mount ]; then
	/bin/busybox mount -t proc proc /proc &&
		/bin/busybox --install -s &&
		/bin/busybox umount /proc
fi

# The harness's settings for slow emulation, as NAME=VALUE lines:
#   FLOOD      echo requests per client in the concurrent step (3000)
#   SETTLE     seconds a monitor gets to subscribe before its event (2)
#   EVENT_WAIT seconds to wait for a monitor's event (10)
#   PING_WAIT  seconds ping waits for each reply (2)
#   CPUS       CPUs the harness gave the guest (2)
#   AUTOLOAD   1: bandwidth.ko is installed under /lib/modules with its
#              index, not in /modules; the first bwctl command must load it
#              (0)
#   MODULE_VERSION, MODULE_SRCVERSION  what the installed module must say
#   STRESS_PACKETS, BIG_SECONDS, FOLD_AT  the size of guest-stress.sh's
#              stress, where the harness packs it (run-mips-smp)
FLOOD=3000
SETTLE=2
EVENT_WAIT=10
PING_WAIT=2
CPUS=2
AUTOLOAD=0
[ -r /etc/vm-test.env ] && . /etc/vm-test.env

checks=0

# The kernel log without its timestamps.
klog() {
	dmesg | sed 's/^\[[^]]*\] //'
}

# The kernel log from the start of this script on, for the harness to scan.
finish() {
	echo "---- kernel log since init ----"
	dmesg | sed -n '/Run \/init/,$p'
	echo "-------------------------------"
}

fail() {
	echo "VM TEST FAILED: $*"
	echo "---- /proc/bandwidth ----"
	cat /proc/bandwidth 2>&1
	finish
	poweroff -f
	exit 1
}

ok() {
	checks=$((checks + 1))
	echo "ok $checks $*"
}

expect_eq() { # what actual expected
	[ "$2" = "$3" ] || fail "$1: got [$2], expected [$3]"
	ok "$1"
}

# The kernel log lines of the module, counted exactly.
log_count() {
	klog | grep -cxF "$1"
}

expect_report() { # what, then the expected lines
	what=$1
	shift
	expected=$(for line in "$@"; do echo "$line"; done)
	actual=$(cat /proc/bandwidth) || fail "$what: reading /proc/bandwidth"
	[ "$actual" = "$expected" ] || fail "$what: report was
$actual
expected
$expected"
	ok "$what"
}

# ping from a LAN namespace: pings NS SIZE COUNT; every reply must come back.
pings() {
	out=$($IP netns exec "$1" ping -q -A -W "$PING_WAIT" -c "$3" -s "$2" $WAN 2>&1)
	echo "$out" | grep -q "$3 packets transmitted, $3 packets received" ||
		fail "ping from $1: $out"
}

ipv4_len() { echo $(($1 + 28)); }

# Loads bandwidth.ko by hand: the installed one by name, else the image's
# copy.
load_module() {
	if [ "$AUTOLOAD" = 1 ]; then
		modprobe bandwidth
	else
		insmod /modules/bandwidth.ko
	fi
}

# With AUTOLOAD, the kernel loads the module when a command resolves the
# family: not loaded before the first bwctl command, loaded after it, and
# the module loaded is the installed build.  Otherwise it is loaded here.
# The first command is a stop, harmless on a fresh module.
first_load() {
	if [ "$AUTOLOAD" != 1 ] || [ ! -x $BWCTL ]; then
		load_module || fail "loading bandwidth"
		return
	fi
	[ ! -e /sys/module/bandwidth ] || fail "bandwidth is loaded before any command"
	ok "not loaded before the first bwctl command"
	$BWCTL stop || fail "the first bwctl command (stop)"
	[ -e /sys/module/bandwidth ] || fail "the first bwctl command did not load bandwidth"
	ok "the family's alias loaded the module at the first bwctl command"
	expect_eq "the loaded module is the installed build" \
		"$(cat /sys/module/bandwidth/srcversion) $(cat /sys/module/bandwidth/version)" \
		"$MODULE_SRCVERSION $MODULE_VERSION"
	early_stops=1
}
early_stops=0

# The control family's attribute checks and refusals, probed with raw
# requests (policy-probe.c), on a freshly loaded module with the LAN up.
# The probe starts accounting and leaves the subnet of its 12-byte gateway
# attribute, 10.1.0.0/24 followed by 255.255.0.0 to be ignored: only lan5
# of lan5 and lan105 is counted.  Its last request is a stop.
policy_probe() {
	if [ ! -x $PROBE ]; then
		echo "SKIP: bw-policy-probe is not in the image; the attribute checks are not probed"
		return
	fi
	out=$($PROBE 2>&1)
	rc=$?
	echo "$out" | sed 's/^/probe: /'
	[ $rc -eq 0 ] || fail "control family attribute checks: the probe exited with $rc"
	ok "control family attribute checks"
	pings lan5 64 1
	pings lan105 64 1
	expect_report "a 12-byte gateway attribute sets its first 8 bytes" \
		"10.1.0.5 02:00:00:00:00:05 92 92,0"
}

# ---- boot --------------------------------------------------------------------

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
echo "guest: $(uname -r), $(grep -c ^processor /proc/cpuinfo) CPUs"
# The harness's power cut: "before" counts and cuts (guest-power-cut.sh)
# after the load and the topology, "after" only reads the disk.
power_cut=$(sed -n 's/.*bw\.power_cut=\([a-z]*\).*/\1/p' /proc/cmdline)
if [ "$power_cut" = after ]; then
	. /guest-power-cut.sh
	power_cut_after
fi
expect_eq "CPUs online" "$(grep -c ^processor /proc/cpuinfo)" "$CPUS"

# ---- load --------------------------------------------------------------------

insmod /modules/veth.ko || fail "insmod veth"
first_load
expect_eq "load line" "$(log_count 'Tarvonelle IP Bandwidth load.')" 1
expect_eq "no failure line" "$(klog | grep -c -e 'Failed to create bandwidth' -e 'show speed proc')" 0
[ -f /proc/bandwidth ] || fail "/proc/bandwidth is not a regular file"
expect_eq "/proc/bandwidth mode" "$(stat -c %a /proc/bandwidth)" 444
expect_report "empty report after load"

# ---- topology ----------------------------------------------------------------

echo 1 >/proc/sys/net/ipv4/ip_forward
$IP netns add wan || fail "ip netns add"
$IP link add vwan type veth peer name peer0 || fail "veth wan"
$IP link set peer0 netns wan
$IP -n wan link set peer0 name eth0
$IP addr add 192.0.2.1/24 dev vwan
$IP link set vwan up
$IP -n wan addr add $WAN/24 dev eth0
$IP -n wan link set eth0 up
$IP -n wan link set lo up
$IP -n wan route add 10.1.0.0/16 via 192.0.2.1

# lan NAME ADDRESS MAC [ROUTER]: one client behind its own veth, the
# router's address on it ROUTER (10.1.0.1).
lan() {
	router=${4:-10.1.0.1}
	$IP netns add "$1" || fail "netns $1"
	$IP link add "v$1" type veth peer name peer0 || fail "veth $1"
	$IP link set peer0 netns "$1"
	$IP -n "$1" link set peer0 name eth0
	$IP -n "$1" link set eth0 address "$3"
	$IP -n "$1" addr add "$2/16" dev eth0
	$IP -n "$1" link set eth0 up
	$IP -n "$1" link set lo up
	$IP -n "$1" route add default via $router
	$IP addr add $router/32 dev "v$1"
	$IP link set "v$1" up
	$IP route add "$2/32" dev "v$1"
}

lan lan5 10.1.0.5 02:00:00:00:00:05
lan lan105 10.1.1.5 02:00:00:00:01:05
lan lan6 10.1.0.6 02:00:00:00:00:06
lan lan7 10.1.0.7 02:00:00:00:00:07
lan lan107 10.1.1.7 02:00:00:00:01:07
lan lan207 10.1.2.7 02:00:00:00:02:07
lan lan8 10.1.0.8 02:00:00:00:00:08

pings lan5 64 3
pings lan105 64 1
expect_report "traffic before start and gateway is not counted"

if [ ! -x $BWCTL ]; then
	echo "SKIP: bwctl is not in the image; control family, events, resets and capability checks skipped"
	rmmod bandwidth || fail "rmmod"
	expect_eq "unload line" "$(log_count 'Tarvonelle IP bandwidth unload.')" 1
	[ ! -e /proc/bandwidth ] || fail "/proc/bandwidth still there after rmmod"
	ok "proc file removed"
	load_module || fail "loading again"
	expect_eq "second load line" "$(log_count 'Tarvonelle IP Bandwidth load.')" 2
	policy_probe
	rmmod bandwidth || fail "second rmmod"
	dmesg | grep -E 'BUG:|Oops|WARNING:|Call Trace' && fail "kernel problems logged"
	finish
	echo "VM TEST PASSED"
	poweroff -f
	exit 0
fi

if [ "$power_cut" = before ]; then
	. /guest-bwd.sh
	. /guest-power-cut.sh
	power_cut_before
fi

# ---- counting ----------------------------------------------------------------

first_instance=$($BWCTL module | sed -n 's/^instance //p')
[ -n "$first_instance" ] || fail "bwctl module gave no instance"
$BWCTL start || fail "bwctl start"
pings lan5 64 1
expect_report "nothing counted without a gateway"

$BWCTL gateway 10.1.0.0/16 || fail "bwctl gateway"
$BWCTL rule add ip 10.1.0.5 up 4K down none || fail "rule add ip"
$BWCTL rule add mac 02:00:00:00:01:05 up none down none || fail "rule add mac"
$BWCTL rule add range 10.1.0.7-10.1.0.8 up 1G down 1G || fail "rule add range"

pings lan5 100 1   # 128 each way; slot 5, id 10
pings lan105 200 1 # 228; slot 5 is taken: tree, id 20
pings lan6 300 2   # 656; no rule, no id
expect_report "exact byte counts" \
	"10.1.0.5 02:00:00:00:00:05 128 128,0" \
	"10.1.0.6 02:00:00:00:00:06 656 656,0" \
	"10.1.1.5 02:00:00:00:01:05 228 228,0"
$BWCTL show >/tmp/show.txt || fail "bwctl show"
grep -q 10.1.1.5 /tmp/show.txt || fail "bwctl show lacks 10.1.1.5: $(cat /tmp/show.txt)"
$BWCTL -j show >/tmp/show.json || fail "bwctl -j show"
grep -q '10.1.0.6' /tmp/show.json || fail "bwctl -j show lacks 10.1.0.6: $(cat /tmp/show.json)"
ok "bwctl show"

# ---- over quota --------------------------------------------------------------

# Upload quota 4096: 128 + 1400 + 1400 passes it on the third request.
$BWCTL monitor --count 1 >/tmp/over.txt 2>&1 &
monitor=$!
sleep "$SETTLE"
pings lan5 1372 3
for i in $(seq "$EVENT_WAIT"); do
	kill -0 $monitor 2>/dev/null || break
	sleep 1
done
kill -0 $monitor 2>/dev/null && { kill $monitor; fail "monitor caught no event: $(cat /tmp/over.txt)"; }
wait $monitor || fail "bwctl monitor failed: $(cat /tmp/over.txt)"
expect_eq "over-quota event" "$(cat /tmp/over.txt)" "over-quota 10.1.0.5 id 10 mac 02:00:00:00:00:05"
pings lan5 100 1
expect_eq "one over-quota event only" "$(log_count 'send_client_info: 2 id:10 buf:02:00:00:00:00:05')" 1
expect_eq "no other event" "$(klog | grep -c '^send_client_info:')" 1
expect_report "over-quota mark" \
	"10.1.0.5 02:00:00:00:00:05 4456 4456,1" \
	"10.1.0.6 02:00:00:00:00:06 656 656,0" \
	"10.1.1.5 02:00:00:00:01:05 228 228,0"

# ---- release after the idle limit --------------------------------------------

$BWCTL -j monitor --count 1 >/tmp/release.json 2>&1 &
monitor=$!
sleep "$SETTLE"
date -s "@$(($(date +%s) + 1500))" >/dev/null || fail "date -s"
pings lan6 20 1 # any forwarded packet runs the due sweep
for i in $(seq "$EVENT_WAIT"); do
	kill -0 $monitor 2>/dev/null || break
	sleep 1
done
kill -0 $monitor 2>/dev/null && { kill $monitor; fail "monitor caught no release: $(cat /tmp/release.json)"; }
wait $monitor || fail "bwctl -j monitor failed: $(cat /tmp/release.json)"
expect_eq "release event" "$(tr -d ' ' </tmp/release.json)" \
	'{"event":"release","ip":"10.1.0.5","id":10,"mac":"02:00:00:00:00:05"}'
expect_eq "release logged" "$(log_count 'send_client_info: 3 id:10 buf:02:00:00:00:00:05')" 1
# The idle slot client drops out of the report; the tree client stays.
expect_report "report after the sweep" \
	"10.1.0.6 02:00:00:00:00:06 704 704,0" \
	"10.1.1.5 02:00:00:00:01:05 228 228,0"

# ---- reset requests through the proc file ------------------------------------

pings lan5 72 1 # still over its quota: marked again at once
expect_eq "over quota again after release" \
	"$(log_count 'send_client_info: 2 id:10 buf:02:00:00:00:00:05')" 2
$SETPRIV --reuid=1000 --regid=1000 --clear-groups \
	/bin/sh -c 'echo 02:00:00:00:00:05=10.1.0.5 >/proc/bandwidth' 2>/dev/null &&
	fail "a non-root write to /proc/bandwidth succeeded"
expect_report "non-root reset refused" \
	"10.1.0.5 02:00:00:00:00:05 4556 4556,1" \
	"10.1.0.6 02:00:00:00:00:06 704 704,0" \
	"10.1.1.5 02:00:00:00:01:05 228 228,0"
echo 02:00:00:00:00:05=10.1.0.5 >/proc/bandwidth || fail "root write to /proc/bandwidth"
expect_eq "reset releases with an event" \
	"$(log_count 'send_client_info: 3 id:10 buf:02:00:00:00:00:05')" 2
$BWCTL reset 02:00:00:00:01:05 10.1.1.5 || fail "bwctl reset of the tree client"
$BWCTL reset 02:00:00:00:00:06 10.1.0.6 || fail "bwctl reset of a client without rule"
expect_report "reset zeroes covered clients only" \
	"10.1.0.6 02:00:00:00:00:06 704 704,0" \
	"10.1.1.5 02:00:00:00:01:05 0 0,0"
pings lan5 72 1
expect_report "counting restarts after a reset" \
	"10.1.0.5 02:00:00:00:00:05 100 100,0" \
	"10.1.0.6 02:00:00:00:00:06 704 704,0" \
	"10.1.1.5 02:00:00:00:01:05 0 0,0"

# ---- the administrative capability -------------------------------------------

$SETPRIV --reuid=1000 --regid=1000 --clear-groups $BWCTL gateway 10.9.0.0/16 2>/dev/null &&
	fail "bwctl gateway as a non-root user succeeded"
$SETPRIV --inh-caps=-net_admin --bounding-set=-net_admin $BWCTL gateway 10.9.0.0/16 2>/dev/null &&
	fail "bwctl gateway without CAP_NET_ADMIN succeeded"
expect_report "commands without CAP_NET_ADMIN refused" \
	"10.1.0.5 02:00:00:00:00:05 100 100,0" \
	"10.1.0.6 02:00:00:00:00:06 704 704,0" \
	"10.1.1.5 02:00:00:00:01:05 0 0,0"

# ---- several CPUs at once ----------------------------------------------------

# NET_RX softirqs per CPU: forwarding runs on the CPU that sent into the veth.
net_rx() { grep NET_RX /proc/softirqs | awk -v c="$1" '{ print $(c + 2) }'; }

pings lan7 56 1 # 10.1.0.7 takes slot 7 before the others share it
rx0=$(net_rx 0)
rx1=$(net_rx 1)
for c in "lan7 56" "lan107 120" "lan207 200" "lan8 500"; do
	set -- $c
	$IP netns exec "$1" ping -q -A -W "$PING_WAIT" -c "$FLOOD" -s "$2" $WAN >"/tmp/flood.$1" 2>&1 &
done
wait
rx0=$(($(net_rx 0) - rx0))
rx1=$(($(net_rx 1) - rx1))
if [ "$CPUS" -ge 2 ]; then
	[ $rx0 -gt $((FLOOD / 3)) ] && [ $rx1 -gt $((FLOOD / 3)) ] ||
		fail "the senders did not share both CPUs: NET_RX +$rx0/+$rx1"
	ok "forwarding ran on both CPUs (NET_RX +$rx0/+$rx1)"
else
	echo "SKIP: one CPU: the four senders interleave on it (NET_RX +$rx0), they do not run at once"
fi
for c in lan7 lan107 lan207 lan8; do
	grep -q "$FLOOD packets transmitted, $FLOOD packets received" "/tmp/flood.$c" ||
		fail "flood from $c: $(cat /tmp/flood.$c)"
done
l7=$(((1 + FLOOD) * $(ipv4_len 56)))
l107=$((FLOOD * $(ipv4_len 120)))
l207=$((FLOOD * $(ipv4_len 200)))
l8=$((FLOOD * $(ipv4_len 500)))
expect_report "exact counts from four concurrent clients" \
	"10.1.0.5 02:00:00:00:00:05 100 100,0" \
	"10.1.0.6 02:00:00:00:00:06 704 704,0" \
	"10.1.0.7 02:00:00:00:00:07 $l7 $l7,0" \
	"10.1.0.8 02:00:00:00:00:08 $l8 $l8,0" \
	"10.1.1.5 02:00:00:00:01:05 0 0,0" \
	"10.1.1.7 02:00:00:00:01:07 $l107 $l107,0" \
	"10.1.2.7 02:00:00:00:02:07 $l207 $l207,0"
expect_eq "no events under quota" "$(klog | grep -c '^send_client_info:')" 4

# ---- reset and stop commands -------------------------------------------------

$BWCTL reset || fail "bwctl reset"
expect_eq "reset logged" "$(log_count bw_nl_cmd_reset)" 1
expect_report "reset command zeroes everyone" \
	"10.1.1.5 02:00:00:00:01:05 0 0,0" \
	"10.1.1.7 02:00:00:00:01:07 0 0,0" \
	"10.1.2.7 02:00:00:00:02:07 0 0,0"
$BWCTL stop || fail "bwctl stop"
expect_eq "stop logged" "$(log_count bw_nl_cmd_stop)" $((1 + early_stops))
pings lan5 1400 4 # 5712 up: over the old quota, but stop dropped it
expect_report "counting goes on after stop, without quotas" \
	"10.1.0.5 02:00:00:00:00:05 5712 5712,0" \
	"10.1.1.5 02:00:00:00:01:05 0 0,0" \
	"10.1.1.7 02:00:00:00:01:07 0 0,0" \
	"10.1.2.7 02:00:00:00:02:07 0 0,0"
expect_eq "no event after stop" "$(klog | grep -c '^send_client_info:')" 4

# ---- unload and load again ---------------------------------------------------

rmmod bandwidth || fail "rmmod"
expect_eq "unload line" "$(log_count 'Tarvonelle IP bandwidth unload.')" 1
[ ! -e /proc/bandwidth ] || fail "/proc/bandwidth still there after rmmod"
ok "proc file removed"
# With module autoloading off (an empty modprobe path), the family is gone.
modprobe_path=$(cat /proc/sys/kernel/modprobe)
echo >/proc/sys/kernel/modprobe
$BWCTL start 2>/dev/null && fail "the family still resolves after rmmod"
echo "$modprobe_path" >/proc/sys/kernel/modprobe
[ ! -e /sys/module/bandwidth ] || fail "bandwidth was loaded with autoloading off"
ok "family gone"
pings lan5 100 1 # forwarding goes on without the module

load_module || fail "loading again"
expect_eq "second load line" "$(log_count 'Tarvonelle IP Bandwidth load.')" 2
expect_report "empty report after reload"
policy_probe # the gateway below replaces its subnet and counts
$BWCTL gateway 10.1.0.0/16 || fail "bwctl gateway after reload"
$BWCTL start || fail "bwctl start after reload"
pings lan5 100 1
expect_report "counting after reload" "10.1.0.5 02:00:00:00:00:05 128 128,0"

# ---- the daemon's commands ---------------------------------------------------

expect_eq "module state" "$($BWCTL module | sed -n 1,3p | tr '\n' ' ')" \
	"subnet 10.1.0.0/16 started yes rules 0 "
second_instance=$($BWCTL module | sed -n 's/^instance //p')
[ -n "$second_instance" ] && [ "$second_instance" != "$first_instance" ] ||
	fail "instance [$first_instance] before the reload, [$second_instance] after it"
ok "a reload changes the instance"

$BWCTL rule add ip 10.1.1.5 up 1K down none || fail "rule add after reload"
pings lan105 64 1 # 92 each way; slot 5 belongs to lan5: the tree, id 10
$BWCTL credit 02:00:00:00:00:09 10.1.0.9 0 500 || fail "credit of a client without a record"
# address mac down up down_quota up_quota id state store (last_seen left out)
records() { $BWCTL records | awk 'NR > 1 { print $1, $2, $3, $4, $5, $6, $7, $8, $9 }'; }
expect_eq "records, also those the status file hides" "$(records)" \
	"10.1.0.5 02:00:00:00:00:05 128 128 0 0 0 ok slot
10.1.0.9 02:00:00:00:00:09 0 500 0 0 0 ok slot
10.1.1.5 02:00:00:00:01:05 92 92 0 1024 10 ok tree"
expect_report "the status file hides the credited client" \
	"10.1.0.5 02:00:00:00:00:05 128 128,0" \
	"10.1.1.5 02:00:00:00:01:05 92 92,0"
$BWCTL credit 02:00:00:00:01:05 10.1.1.5 0 2000 || fail "credit past the quota"
expect_eq "a credit past the quota is reported" \
	"$(log_count 'send_client_info: 2 id:10 buf:02:00:00:00:01:05')" 1
$BWCTL credit 02:00:00:00:00:09 10.2.0.9 1 1 2>/dev/null && fail "a credit outside the subnet succeeded"
ok "a credit outside the subnet is refused"
for cmd in records take reapply module "length wire" "credit 02:00:00:00:00:09 10.1.0.9 1 1"; do
	$SETPRIV --inh-caps=-net_admin --bounding-set=-net_admin $BWCTL $cmd >/dev/null 2>&1 &&
		fail "bwctl $cmd without CAP_NET_ADMIN succeeded"
done
ok "the daemon's commands need CAP_NET_ADMIN"

takes() { $BWCTL take | awk 'NR > 1 { print $1, $3, $4, $8 }'; }
expect_eq "take hands over every counter" "$(takes)" \
	"10.1.0.5 128 128 ok
10.1.0.9 0 500 ok
10.1.1.5 92 2092 over-quota"
expect_eq "take releases with an event" "$(log_count 'send_client_info: 3 id:10 buf:02:00:00:00:01:05')" 1
expect_eq "nothing is taken twice" "$(takes)" \
	"10.1.0.5 0 0 ok
10.1.0.9 0 0 ok
10.1.1.5 0 0 ok"

$BWCTL rule add ip 10.1.0.5 up 1K down none || fail "rule add for reapply"
$BWCTL reapply || fail "bwctl reapply"
pings lan5 1400 1 # 1428 up: past the quota it was given; it has no id
expect_eq "a re-applied quota is enforced" "$(log_count 'send_client_info: 2 id:0 buf:02:00:00:00:00:05')" 1

# Takes while two clients flood, one in slot 7 and one in the tree: every
# byte turns up in exactly one take.
: >/tmp/taken
$IP netns exec lan107 ping -q -A -W "$PING_WAIT" -c "$FLOOD" -s 120 $WAN >/tmp/flood.107 2>&1 &
f1=$!
$IP netns exec lan207 ping -q -A -W "$PING_WAIT" -c "$FLOOD" -s 200 $WAN >/tmp/flood.207 2>&1 &
f2=$!
rounds=0
while kill -0 $f1 2>/dev/null || kill -0 $f2 2>/dev/null; do
	$BWCTL take >>/tmp/taken || fail "take during traffic"
	rounds=$((rounds + 1))
done
wait $f1 $f2
$BWCTL take >>/tmp/taken || fail "last take"
for c in 107 207; do
	grep -q "$FLOOD packets transmitted, $FLOOD packets received" "/tmp/flood.$c" ||
		fail "flood from lan$c: $(cat /tmp/flood.$c)"
done
taken() { awk -v a="$1" '$1 == a { d += $3; u += $4 } END { print d + 0, u + 0 }' /tmp/taken; }
l107=$((FLOOD * $(ipv4_len 120)))
l207=$((FLOOD * $(ipv4_len 200)))
expect_eq "exact takes of 10.1.1.7 over $rounds rounds" "$(taken 10.1.1.7)" "$l107 $l107"
expect_eq "exact takes of 10.1.2.7" "$(taken 10.1.2.7)" "$l207 $l207"

# ---- IPv6, counted per device --------------------------------------------------
# lan5 gets a static and a privacy-style address on 2001:db8:1::/64 behind
# vlan5, which the module is told is the LAN; the WAN is 2001:db8:ff::2.
# An echo of N data bytes is an IPv6 packet of N + 48 bytes each way.

WAN6=2001:db8:ff::2
echo 1 >/proc/sys/net/ipv6/conf/all/forwarding
$IP addr add 2001:db8:1::1/64 dev vlan5 nodad || fail "router address on vlan5"
$IP addr add 2001:db8:ff::1/64 dev vwan nodad || fail "router address on vwan"
$IP -n lan5 addr add 2001:db8:1::5/64 dev eth0 nodad
$IP -n lan5 addr add 2001:db8:1::7e57:a11/64 dev eth0 nodad
$IP -n lan5 route add default via 2001:db8:1::1
$IP -n wan addr add $WAN6/64 dev eth0 nodad
$IP -n wan route add 2001:db8:1::/64 via 2001:db8:ff::1
pings6() { # NS FROM SIZE COUNT
	out=$($IP netns exec "$1" ping -6 -q -A -W "$PING_WAIT" -c "$4" -s "$3" -I "$2" $WAN6 2>&1)
	echo "$out" | grep -q "$4 packets transmitted, $4 packets received" || fail "ping6 from $2: $out"
}
pings6 lan5 2001:db8:1::5 100 2 # IPv6 not counted yet
$BWCTL take >/dev/null || fail "take before IPv6"
expect_eq "IPv6 is not counted before the command" "$(takes | awk '{ n += $2 + $3 } END { print n }')" 0
$BWCTL ipv6 vlan5 || fail "bwctl ipv6 vlan5"
pings6 lan5 2001:db8:1::5 100 3
pings6 lan5 2001:db8:1::7e57:a11 200 2
v6=$((3 * 148 + 2 * 248))
$BWCTL take >/tmp/taken6 || fail "take with IPv6"
expect_eq "a device's IPv6 goes to its IPv4 record, from both addresses" \
	"$(awk 'NR > 1 && $1 == "10.1.0.5" { print $3, $4, $11, $12, $9 }' /tmp/taken6)" "$v6 $v6 $v6 $v6 slot"
expect_eq "and nowhere else" "$(awk 'NR > 1 && $1 != "10.1.0.5" { n += $3 + $4 + $11 + $12 } END { print n + 0 }' /tmp/taken6)" 0
expect_eq "no IPv6 byte unattributed" "$($BWCTL module | sed -n 's/^ipv6 unattributed //p')" "0 down 0 up"
# The upstream hands out another prefix: counted with no command at all.
$IP addr add 2001:db8:2::1/64 dev vlan5 nodad
$IP -n lan5 addr add 2001:db8:2::5/64 dev eth0 nodad
$IP -n wan route add 2001:db8:2::/64 via 2001:db8:ff::1
pings6 lan5 2001:db8:2::5 100 2
expect_eq "a new prefix is counted at once" \
	"$($BWCTL take | awk 'NR > 1 && $1 == "10.1.0.5" { print $3, $4, $11, $12 }')" "296 296 296 296"
expect_eq "the learned addresses, each charging the device's IPv4 record" \
	"$($BWCTL addrs6 | awk 'NR > 1 { print $1, $2, $3, $4 }' | sort | tr '\n' ' ')" \
	"2001:db8:1::5 02:00:00:00:00:05 10.1.0.5 slot 2001:db8:1::7e57:a11 02:00:00:00:00:05 10.1.0.5 slot 2001:db8:2::5 02:00:00:00:00:05 10.1.0.5 slot "
$BWCTL ipv6 off || fail "bwctl ipv6 off"
expect_eq "no address listed once off" "$($BWCTL addrs6 | awk 'NR > 1' | wc -l)" 0
pings6 lan5 2001:db8:1::5 100 1
expect_eq "nothing counted once off" "$(takes | grep '^10.1.0.5 ')" "10.1.0.5 0 0 ok"

. /guest-wire.sh
wire_test

rmmod bandwidth || fail "second rmmod"
expect_eq "second unload line" "$(log_count 'Tarvonelle IP bandwidth unload.')" 2

. /guest-bwd.sh
bwd_test
. /guest-notify.sh
notify_test
. /guest-enforce.sh
enforce_test
. /guest-networks.sh
networks_test
. /guest-offload.sh
offload_test
if [ -r /guest-stress.sh ]; then
	. /guest-stress.sh
	stress_test
fi

dmesg | grep -E 'BUG:|Oops|WARNING:|Call Trace' && fail "kernel problems logged"
finish
echo "VM TEST PASSED"
poweroff -f
