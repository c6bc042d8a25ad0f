#!/bin/bash
# The guest's part of tests/vm/run-systemd, run by the unit bw-vm-test at
# each boot under systemd; what the first boot did is kept in
# /var/lib/bw-vm-test.  Boot 1: install the packages with apt, enable the
# service on an edited configuration, traffic, a reload, and a reboot.
# Boot 2: the service back with its usage, an upgrade to the newer build,
# a purge.  Each boot ends with "boot N done" and "VM TEST PASSED".
#
#   lan5 10.1.0.5 02:00:00:00:00:05 ─┬─ router 10.1.0.1 ... 192.0.2.1 ── wan 192.0.2.2
#   lan6 10.1.0.6 02:00:00:00:00:06 ─┘
set -u
export DEBIAN_FRONTEND=noninteractive
state=/var/lib/bw-vm-test
conf=/etc/bandwidth/bwd.toml
WAN=192.0.2.2
checks=0
mkdir -p $state

fail() {
	echo "VM TEST FAILED: $*"
	echo "---- systemctl status bwd ----"
	systemctl --no-pager status bwd 2>&1 | tail -n 20
	echo "---- journal of bwd ----"
	journalctl --no-pager -b -u bwd 2>&1 | tail -n 40
	systemctl poweroff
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

# wait_for SECONDS WHAT COMMAND...: until the command succeeds.
wait_for() {
	local n=$1 what=$2
	shift 2
	for _ in $(seq "$n"); do
		"$@" >/dev/null 2>&1 && return 0
		sleep 1
	done
	fail "$what (waited ${n}s)"
}

journal_has() { journalctl --no-pager -b -u bwd -o cat | grep -qF "$1"; }
property() { systemctl show -P "$1" bwd; }

# The bytes down of an address in this period, as bwctl usage reads them.
usage_down() { bwctl usage --csv | awk -F, -v ip="$1" '$1 == ip { print $3 }'; }

usage_is() { [ "$(usage_down "$1")" = "$2" ]; }
in_block_set() { nft list set inet bandwidth block_ip | grep -q "$1"; }

pings() { # NS SIZE COUNT: every reply must come back
	local out
	out=$(ip netns exec "$1" ping -q -W 2 -c "$3" -s "$2" $WAN 2>&1)
	echo "$out" | grep -q "$3 packets transmitted, $3 received" || fail "ping from $1: $out"
}

topology() {
	modprobe veth || fail "modprobe veth"
	echo 1 >/proc/sys/net/ipv4/ip_forward
	ip netns add wan
	ip link add vwan type veth peer name peer0
	ip link set peer0 netns wan
	ip -n wan link set peer0 name eth0
	ip addr add 192.0.2.1/24 dev vwan
	ip link set vwan up
	ip -n wan addr add $WAN/24 dev eth0
	ip -n wan link set eth0 up
	ip -n wan route add 10.1.0.0/16 via 192.0.2.1
	local n
	for n in 5 6; do
		ip netns add lan$n
		ip link add vlan$n type veth peer name peer0
		ip link set peer0 netns lan$n
		ip -n lan$n link set peer0 name eth0
		ip -n lan$n link set eth0 address 02:00:00:00:00:0$n
		ip -n lan$n addr add 10.1.0.$n/16 dev eth0
		ip -n lan$n link set eth0 up
		ip -n lan$n route add default via 10.1.0.1
		ip addr add 10.1.0.1/32 dev vlan$n
		ip link set vlan$n up
		ip route add 10.1.0.$n/32 dev vlan$n
	done
	ok "LAN and WAN namespaces"
}

nothing_of_the_packages_left() {
	local left=() f
	for f in /etc/bandwidth /var/lib/bandwidth /lib/systemd/system/bwd.service /usr/sbin/bwd \
		/usr/sbin/bwctl /usr/bin/bwsim /var/lib/dkms/bandwidth /usr/share/doc/bandwidth-tools \
		/usr/src/bandwidth-* /lib/modules/*/updates/dkms/bandwidth.ko*; do
		[ -e "$f" ] && left+=("$f")
	done
	[ ${#left[@]} -eq 0 ] || fail "left after the purge: ${left[*]}"
	dpkg-query -W -f='${Status}\n' bandwidth-tools bandwidth-dkms 2>/dev/null | grep -q installed &&
		fail "dpkg still lists a package: $(dpkg -l 'bandwidth*' 2>&1 | tail -n 2)"
	nft list table inet bandwidth >/dev/null 2>&1 && fail "the table inet bandwidth is left"
	systemctl cat bwd >/dev/null 2>&1 && fail "systemd still knows bwd"
	ok "purged: no file, no package, no unit, no table left"
}

# HTTP/1.0 GET of a path on the daemon's listener, with bash's /dev/tcp.
http_get() {
	exec 3<>/dev/tcp/127.0.0.1/9790 || return 1
	printf 'GET %s HTTP/1.0\r\n\r\n' "$1" >&3
	cat <&3
	exec 3<&-
}

boot_one() {
	[ "$(readlink /proc/1/exe)" = /usr/lib/systemd/systemd ] || fail "PID 1 is $(readlink /proc/1/exe)"
	ok "systemd is PID 1"

	apt-get install -y --no-install-recommends /root/debs/old/bandwidth-dkms_*.deb \
		/root/debs/old/bandwidth-tools_*.deb >$state/install.log 2>&1 ||
		{ cat $state/install.log; fail "apt-get install of $OLD_VERSION"; }
	expect_eq "DKMS built the module for the running kernel" \
		"$(modinfo -F version "$(ls /lib/modules/"$KVER"/updates/dkms/bandwidth.ko*)")" "$OLD_VERSION"
	expect_eq "installed, not enabled" "$(systemctl is-enabled bwd)" disabled
	bwd --check-config -c $conf | grep -qF ", 0 rules," || fail "the installed $conf: $(bwd --check-config -c $conf 2>&1)"
	ok "the installed configuration holds no rule"

	topology
	# The admin's edit: the LAN, a client blocked past 8 KiB down, one
	# counted only, the metrics on loopback; the lease file in /tmp names it.
	sed -i 's|^lan = .*|lan = "10.1.0.0/16"|; s|^interval = .*|interval = 1|; s|^commit_interval = .*|commit_interval = 1|' $conf
	cat >>$conf <<-'EOF'

		[[rule]]
		ip = "10.1.0.5"
		up = "none"
		down = "8K"
		action = "block"

		[[rule]]
		ip = "10.1.0.6"
		up = "none"
		down = "none"

		[http]
		listen = "127.0.0.1:9790"
	EOF
	echo "0 02:00:00:00:00:06 10.1.0.6 phone *" >/tmp/dhcp.leases

	[ ! -e /sys/module/bandwidth ] || fail "the module is loaded before bwd starts"
	systemctl enable --now bwd >$state/enable.log 2>&1 || { cat $state/enable.log; fail "systemctl enable --now bwd"; }
	expect_eq "bwd is active once enable --now returns (Type=notify: ready)" "$(systemctl is-active bwd)" active
	expect_eq "its status" "$(property StatusText)" "running: $conf"
	expect_eq "its watchdog" "$(property WatchdogUSec)" 2min
	expect_eq "the family's alias loaded the module" "$(cat /sys/module/bandwidth/version)" "$OLD_VERSION"
	journal_has "bwd $OLD_VERSION running: $conf" || fail "no start line in the journal"
	ok "the journal has the start line"
	journalctl --no-pager -b -u bwd -o cat | grep -q '^<[0-7]>' && fail "the journal shows priority prefixes"
	ok "no priority prefix in the journal's text"

	pings lan6 1000 10
	# 6 KiB of 8 come back; the next replies pass the quota, and the block
	# stops the rest.
	pings lan5 1000 6
	ip netns exec lan5 ping -q -i 0.5 -W 1 -c 6 -s 1000 $WAN >/dev/null 2>&1
	wait_for 10 "over-quota 10.1.0.5 in the journal" journal_has "over-quota 10.1.0.5 02:00:00:00:00:05"
	ok "over-quota in the journal"
	wait_for 10 "10.1.0.5 in the block set" in_block_set 10.1.0.5
	ok "bwd's nftables table holds 10.1.0.5"
	ip netns exec lan5 ping -q -W 1 -c 2 $WAN >/dev/null 2>&1 && fail "10.1.0.5 still reaches the WAN"
	ok "10.1.0.5 is blocked"
	pings lan6 1000 1
	wait_for 10 "the usage of 10.1.0.6 committed" usage_is 10.1.0.6 $((11 * 1028))
	ok "bwctl usage: 10.1.0.6 downloaded $((11 * 1028)) bytes"
	metrics=$(http_get /metrics) || fail "GET /metrics"
	echo "$metrics" | grep -q 'ip="10.1.0.6",mac="02:00:00:00:00:06",host="phone"' ||
		fail "the metrics do not name 10.1.0.6 from /tmp/dhcp.leases: $(echo "$metrics" | grep 10.1.0.6)"
	ok "the metrics name 10.1.0.6 from /tmp/dhcp.leases"

	pid=$(property MainPID)
	sed -i '/^ip = "10.1.0.6"/,/^down/ s|^down = .*|down = "1M"|' $conf
	systemctl reload bwd || fail "systemctl reload bwd"
	wait_for 10 "the reload in the journal" journal_has "configuration reloaded"
	expect_eq "reloaded in the same process" "$(property MainPID)" "$pid"
	expect_eq "active after the reload" "$(systemctl is-active bwd)" active
	# The service's lock tells bwctl that bwd would undo a hand-run stop.
	if bwctl stop 2>$state/refused; then fail "bwctl stop ran while the service runs"; fi
	grep -q -- --force $state/refused || fail "bwctl stop's refusal names no --force: $(cat $state/refused)"
	ok "bwctl stop is refused while the service runs"

	usage_down 10.1.0.6 >$state/usage
	echo 2 >$state/boot
	sync
	echo "boot 1 done"
	echo "VM TEST PASSED"
	systemctl reboot
}

boot_two() {
	wait_for 30 "bwd active after the reboot" systemctl is-active bwd
	ok "bwd is running after the reboot"
	expect_eq "usage back after the reboot" "$(usage_down 10.1.0.6)" "$(cat $state/usage)"
	topology
	pings lan6 1000 5
	wait_for 10 "the usage of 10.1.0.6 goes on" usage_is 10.1.0.6 $(($(cat $state/usage) + 5 * 1028))
	ok "counting goes on from the usage of before the reboot"

	pid=$(property MainPID)
	cp $conf $state/bwd.toml
	apt-get install -y --no-install-recommends /root/debs/new/bandwidth-dkms_*.deb \
		/root/debs/new/bandwidth-tools_*.deb >$state/upgrade.log 2>&1 ||
		{ cat $state/upgrade.log; fail "apt-get install of $NEW_VERSION"; }
	expect_eq "bandwidth-tools upgraded" "$(dpkg-query -W -f='${Version}' bandwidth-tools)" "$NEW_VERSION"
	wait_for 30 "bwd active after the upgrade" systemctl is-active bwd
	[ "$(property MainPID)" != "$pid" ] || fail "bwd was not restarted by the upgrade"
	journal_has "bwd $NEW_VERSION running: $conf" || fail "no start line of $NEW_VERSION"
	ok "the upgrade restarted bwd as $NEW_VERSION"
	cmp -s $conf $state/bwd.toml || fail "the upgrade changed $conf: $(diff $state/bwd.toml $conf)"
	ls /etc/bandwidth/*.dpkg-* >/dev/null 2>&1 && fail "the upgrade left $(ls /etc/bandwidth/*.dpkg-*)"
	ok "the configuration is kept as edited"
	expect_eq "DKMS built the newer module" \
		"$(modinfo -F version "$(ls /lib/modules/"$KVER"/updates/dkms/bandwidth.ko*)")" "$NEW_VERSION"

	apt-get purge -y bandwidth-tools bandwidth-dkms >$state/purge.log 2>&1 ||
		{ cat $state/purge.log; fail "apt-get purge"; }
	nothing_of_the_packages_left

	echo "boot 2 done"
	echo "VM TEST PASSED"
	systemctl poweroff
}

systemctl is-system-running --wait >/dev/null 2>&1
case "$(cat $state/boot 2>/dev/null || echo 1)" in
1) boot_one ;;
2) boot_two ;;
*) fail "boot $(cat $state/boot)" ;;
esac
