#!/bin/sh
# The guest's init for run-mips's many-clients check (VM_CLIENTS): CLIENTS
# clients of one /16 each send one packet through the router, bwd samples
# them once, then serves its status page and a client's page, bwctl reads
# the period's usage from bwd's database, and bwd serves /metrics.  bwd's
# peak RSS (VmHWM) is read after the sample and after each request: no
# request may raise it by more than RSS_GROWTH KiB, bwctl's own peak may
# not pass that either, and nothing may be OOM-killed.
#
#   lan: eth0 (no address; raw frames) ── vlan 10.1.0.1/16 ┐
#                                                           router
#   wan: eth0 (up)  ──────────────────── vwan 192.0.2.1/24 ┘
#
# The clients are 10.1.0.2 onwards, each with its own MAC, each sending one
# UDP packet of 64 bytes to 192.0.2.99, whose neighbour entry names a MAC
# that nobody has: the WAN namespace drops it, nothing comes back.  The
# module keeps the first of each last octet in its slot and the rest in
# its tree.  The programs, bwd's database and the responses are on the
# guest's disk (guest-disk-root.sh mounted it), as on a router's flash.
#
# Prints "rss WHEN HWM_KIB RSS_KIB" and "time WHAT SECONDS" lines, then
# "VM TEST PASSED".

export PATH=/bin:/sbin:/usr/bin:/usr/sbin
# An image for another architecture carries busybox without its applet links.
if [ ! -e /bin/mount ]; then
	/bin/busybox mount -t proc proc /proc &&
		/bin/busybox --install -s &&
		/bin/busybox umount /proc
fi
IP=/usr/sbin/ip
BWCTL=/usr/bin/bwctl
BWD=/usr/sbin/bwd
SEND=/usr/bin/bw-cost-send
WAN_PEER=192.0.2.99
STATE=/var/lib/bandwidth
OUT=/var/tmp # the responses, on the disk
LISTEN=127.0.0.1:9790

CLIENTS=60000
RSS_GROWTH=32768
SAMPLE_WAIT=3000 # seconds the one sample of every client may take
[ -r /etc/vm-test.env ] && . /etc/vm-test.env

checks=0

fail() {
	echo "VM TEST FAILED: $*"
	echo "---- bwd's log ----"
	tail -n 20 /tmp/bwd.log 2>/dev/null
	grep -E '^(MemTotal|MemFree|MemAvailable|Shmem):' /proc/meminfo
	dmesg | tail -n 30
	poweroff -f
	exit 1
}

ok() {
	checks=$((checks + 1))
	echo "ok $checks $*"
}

# Seconds since boot, to the hundredth.
uptime_s() { cut -d' ' -f1 /proc/uptime; }
since() { awk -v a="$1" -v b="$(uptime_s)" 'BEGIN { printf "%.1f", b - a }'; }

status_kib() { awk -v f="$1:" '$1 == f { print $2 }' /proc/$bwd_pid/status; }

# Why bwd is gone, if it is: the kernel's word on it.
gone() {
	kill -0 $bwd_pid 2>/dev/null && return
	echo "bwd is gone: $(dmesg | grep -E 'Out of memory|Killed process' | tail -n 2)"
}

# Until bwd has used no processor time for 3 seconds: what a step hands
# on to the page's snapshot and the store runs after its log line.
settle() {
	was=-1
	still=0
	while [ $still -lt 3 ]; do
		kill -0 $bwd_pid 2>/dev/null || return
		now=$(awk '{ print $14 + $15 }' /proc/$bwd_pid/stat)
		if [ "$now" = "$was" ]; then still=$((still + 1)); else still=0; fi
		was=$now
		sleep 1
	done
}

# rss WHEN: bwd is alive and idle; prints its peak and current RSS.
rss() {
	settle
	kill -0 $bwd_pid 2>/dev/null || fail "$1: $(gone)"
	hwm=$(status_kib VmHWM)
	echo "rss $1 $hwm $(status_kib VmRSS)"
}

# within WHAT: the peak since the sample grew by at most RSS_GROWTH KiB.
within() {
	rss "after $1"
	[ $((hwm - sampled)) -le "$RSS_GROWTH" ] ||
		fail "$1 raised bwd's peak RSS from $sampled to $hwm KiB, more than $RSS_GROWTH KiB"
	ok "$1: bwd's peak RSS $hwm KiB, $((hwm - sampled)) KiB over the sample's"
}

# get PATH FILE: one request to bwd's listener, timed.  (This busybox's
# wget crashes with -T: the harness's timeout bounds a request.)
get() {
	t0=$(uptime_s)
	wget -q -O "$2" "http://$LISTEN$1" || fail "GET $1 $(gone)"
	echo "time GET$1 $(since "$t0") bytes $(wc -c <"$2")"
}

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
echo "guest: $(uname -r), $(grep -c ^processor /proc/cpuinfo) CPU, $(sed -n 's/^MemTotal: *//p' /proc/meminfo)"

insmod /modules/veth.ko || fail "insmod veth"
insmod /modules/bandwidth.ko || fail "insmod bandwidth"

# ---- topology ----------------------------------------------------------------

# No IPv6: its autoconfiguration would send packets of its own meanwhile.
echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6
echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6
echo 1 >/proc/sys/net/ipv4/ip_forward
$IP link set lo up
for ns in lan wan; do
	$IP netns add $ns || fail "netns $ns"
	$IP link add v$ns type veth peer name peer0 || fail "veth $ns"
	$IP link set peer0 netns $ns
	$IP -n $ns link set peer0 name eth0
	$IP -n $ns link set eth0 up
	$IP -n $ns link set lo up
done
$IP addr add 10.1.0.1/16 dev vlan
$IP addr add 192.0.2.1/24 dev vwan
$IP link set vlan up
$IP link set vwan up
$IP neigh replace $WAN_PEER lladdr 02:00:00:00:99:99 dev vwan nud permanent || fail "neighbour"

# ---- bwd, then the clients ----------------------------------------------------

# The interval is longer than the run: the one sample is the reload's.  No
# rate reads between samples: each would read all 60,000 records, seconds of
# the one emulated CPU, and the memory measured here is the requests'.
config() {
	cat >/tmp/bwd.toml <<-EOF
		lan = "10.1.0.0/16"
		state_dir = "$STATE"
		interval = $1
		commit_interval = $1
		rate_interval = 0
		[period]
		kind = "monthly"
		day = 1
		[[rule]]
		subnet = "10.1.0.0/16"
		up = "1G"
		down = "10G"
		[http]
		listen = "$LISTEN"
	EOF
}
config 86400
$BWD -c /tmp/bwd.toml 2>/tmp/bwd.log &
bwd_pid=$!
for i in $(seq 120); do
	grep -q " running: " /tmp/bwd.log && break
	kill -0 $bwd_pid 2>/dev/null || fail "bwd exited"
	sleep 1
done
grep -q " running: " /tmp/bwd.log || fail "bwd did not start"
ok "bwd started"
rss "idle"

tx0=$(cat /sys/class/net/vwan/statistics/tx_packets)
t0=$(uptime_s)
$IP netns exec lan $SEND eth0 "$(cat /sys/class/net/vlan/address)" $WAN_PEER up 10.1.0.2 "$CLIENTS" 1 "$CLIENTS" \
	>/dev/null || fail "bw-cost-send"
echo "time send $(since "$t0")"
[ $(($(cat /sys/class/net/vwan/statistics/tx_packets) - tx0)) -eq "$CLIENTS" ] ||
	fail "$CLIENTS packets sent, $(($(cat /sys/class/net/vwan/statistics/tx_packets) - tx0)) forwarded"
ok "$CLIENTS clients' packets forwarded"
# The status file lists every tree client but, of the slots' clients,
# only those that downloaded something: none here.
slots=256
[ "$CLIENTS" -lt $slots ] && slots=$CLIENTS
t0=$(uptime_s)
shown=$(wc -l </proc/bandwidth)
echo "time status-file $(since "$t0")"
[ "$shown" -eq $((CLIENTS - slots)) ] || fail "the status file lists $shown clients, not the $((CLIENTS - slots)) of the tree"
ok "the status file lists the tree's $shown clients"
rss "after the traffic"

# A changed setting makes the reload sample every record and commit it.
t0=$(uptime_s)
config 86399
kill -HUP $bwd_pid
for i in $(seq $SAMPLE_WAIT); do
	grep -q "configuration reloaded: settings changed" /tmp/bwd.log && break
	kill -0 $bwd_pid 2>/dev/null || fail "during the sample: $(gone)"
	sleep 1
done
grep -q "configuration reloaded: settings changed" /tmp/bwd.log || fail "no sample within ${SAMPLE_WAIT}s"
echo "time sample $(since "$t0")"
rss "after the sample"
sampled=$hwm

# ---- the requests --------------------------------------------------------------

pages=$(((CLIENTS + 49) / 50))
get / $OUT/page1.html
grep -q 'client?id=' $OUT/page1.html || fail "the status page links no client: $(head -c 600 $OUT/page1.html)"
within "the status page"
get "/?page=2" $OUT/page2.html
get "/?page=$pages" $OUT/page-last.html
cmp -s $OUT/page2.html $OUT/page-last.html && fail "page 2 and page $pages are the same"
within "pages 2 and $pages"
id=$(grep -o 'client?id=[0-9]*' $OUT/page1.html | head -n1 | cut -d= -f2)
get "/client?id=$id" $OUT/client.html
grep -q '<svg' $OUT/client.html || fail "client $id's page has no chart: $(head -c 600 $OUT/client.html)"
within "client $id's page"

# bwctl reads the database itself: its own peak counts as the request's.
# busybox's time takes ru_maxrss for pages, though Linux gives KiB.
t0=$(uptime_s)
busybox time -v $BWCTL usage --csv --db $STATE/usage.db >$OUT/usage.csv 2>/tmp/usage.time ||
	fail "bwctl usage: $(cat /tmp/usage.time)"
echo "time bwctl-usage $(since "$t0")"
page_kib=$(awk '$1 == "KernelPageSize:" { print $2; exit }' /proc/self/smaps)
[ -n "$page_kib" ] || fail "no KernelPageSize in /proc/self/smaps"
usage_hwm=$(($(sed -n 's/.*Maximum resident set size (kbytes): *//p' /tmp/usage.time) / page_kib))
echo "rss bwctl-usage $usage_hwm -"
[ "$usage_hwm" -le "$RSS_GROWTH" ] || fail "bwctl usage's peak RSS is $usage_hwm KiB, more than $RSS_GROWTH KiB"
rows=$(awk -F, 'NR > 1 && $4 == 64 { n++ } END { print n + 0 }' $OUT/usage.csv)
[ "$rows" -eq "$CLIENTS" ] || fail "bwctl usage shows $rows clients with their 64 bytes up, not $CLIENTS"
within "bwctl usage"

# Last: the one request whose answer lists every client.
get /metrics $OUT/metrics.txt
listed=$(grep -c '^bandwidth_client_over_quota{' $OUT/metrics.txt)
[ "$listed" -eq "$CLIENTS" ] || fail "/metrics lists $listed clients, not $CLIENTS"
within "/metrics"

dmesg | grep -i -E 'out of memory|oom-kill|killed process' && fail "the kernel killed for memory"
dmesg | grep -E 'BUG:|Oops|WARNING:|Call Trace' && fail "kernel problems logged"
grep -E '^(MemTotal|MemAvailable|Shmem):' /proc/meminfo
ok "nothing was OOM-killed"
echo "VM TEST PASSED"
poweroff -f
