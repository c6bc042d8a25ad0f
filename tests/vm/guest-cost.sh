#!/bin/sh
# The guest's init for tests/vm/cost: forwards UDP through the router (the
# initial namespace) from a LAN namespace to a WAN namespace, and times the
# sender for each way of counting, round after round.
#
#   lan: eth0 (no address; raw frames) ── vlan 10.1.0.1/16 ┐
#                                                           router
#   wan: eth0 (up)  ──────────────────── vwan 192.0.2.1/24 ┘
#
# Every packet goes from a LAN client to 192.0.2.99, whose neighbour entry
# names a MAC that nobody has: the WAN namespace drops each frame on
# arrival, so nothing comes back.  The clients:
#
#   slot  10.1.0.10 - 10.1.0.137: 128 clients, each in its own slot
#   tree  slots owned by 10.1.4.0 - 10.1.4.255, then 644 tree clients
#         10.1.5.0 - 10.1.7.131; traffic from every fifth of them (128)
#   ipv6  the slot clients' devices over IPv6 (the router's vlan is
#         2001:db8:1::1/64, vwan 2001:db8:ff::1/64, the WAN peer
#         2001:db8:ff::99): 2001:db8:1::a01:a - 2001:db8:1::a01:89, each
#         with its IPv4 client's MAC; 128 devices seen only over IPv6,
#         2001:db8:1::a01:800 - 2001:db8:1::a01:87f.  Timed both ways.
#
# For each way of counting, every client created sends one packet, then
# WARMUP packets and PACKETS timed packets go round robin over the
# traffic's clients, and the WAN interface's transmit counter must have
# grown by exactly the packets sent.  Afterwards the module's status file
# (each client having received one packet, so that slot clients are shown)
# or the nftables sets must hold exactly the bytes sent.  Where the image
# has conntrack (/modules/conntrack), offloading's slow-path count is
# weighed too, over conntrack alone.  One line per
# timing: "cost ROUND CONFIG PACKETS NANOSECONDS".

export PATH=/bin:/sbin:/usr/bin:/usr/sbin
# An image for another architecture carries busybox without its applet links.
if [ ! -e /bin/mount ]; then
	/bin/busybox mount -t proc proc /proc &&
		/bin/busybox --install -s &&
		/bin/busybox umount /proc
fi
IP=/usr/sbin/ip
BWCTL=/usr/bin/bwctl
NFT=/usr/sbin/nft
TC=/usr/sbin/tc
BPF_READ=/usr/bin/bw-cost-bpf-read
PINS=/sys/fs/bpf/tc/globals
SEND=/usr/bin/bw-cost-send
WAN_PEER=192.0.2.99
LEN=64

ROUNDS=3
PACKETS=20000
WARMUP=2000
[ -r /etc/vm-test.env ] && . /etc/vm-test.env

checks=0

fail() {
	echo "VM TEST FAILED: $*"
	dmesg | tail -n 30
	poweroff -f
	exit 1
}

ok() {
	checks=$((checks + 1))
	echo "ok $checks $*"
}

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
echo "guest: $(uname -r), $(grep -c ^processor /proc/cpuinfo) CPU"

for m in veth crc32c_generic libcrc32c nfnetlink nf_tables; do
	insmod /modules/$m.ko || fail "insmod $m"
done
# The tc peers where the image carries them (x86_64).
if [ -x $TC ]; then
	for m in sch_ingress cls_bpf; do
		insmod /modules/$m.ko || fail "insmod $m"
	done
	mkdir -p /sys/fs/bpf
	mount -t bpf bpf /sys/fs/bpf || fail "mount bpf"
fi

# ---- topology ----------------------------------------------------------------

# No IPv6: its autoconfiguration would send packets of its own meanwhile.
echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6
echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6
echo 1 >/proc/sys/net/ipv4/ip_forward
for ns in lan wan; do
	$IP netns add $ns || fail "netns $ns"
	$IP netns exec $ns sh -c 'echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6;
		echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6'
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
LAN_MAC=$(cat /sys/class/net/vlan/address)
WAN_MAC=$(cat /sys/class/net/vwan/address)

# IPv6 on the router's two interfaces only (the namespaces send raw frames),
# without autoconfiguration, duplicate address detection or solicitations.
# The downloads' clients get neighbour entries that never expire, so that
# every timed packet is forwarded without a lookup.
WAN6_PEER=2001:db8:ff::99
DUAL6=2001:db8:1::a01:a
ONLY6=2001:db8:1::a01:800
for dev in vlan vwan; do
	for knob in accept_ra=0 autoconf=0 accept_dad=0 dad_transmits=0 router_solicitations=0 disable_ipv6=0; do
		echo "${knob#*=}" >/proc/sys/net/ipv6/conf/$dev/${knob%=*}
	done
done
echo 1 >/proc/sys/net/ipv6/conf/all/forwarding
$IP addr add 2001:db8:1::1/64 dev vlan nodad || fail "IPv6 address on vlan"
$IP addr add 2001:db8:ff::1/64 dev vwan nodad || fail "IPv6 address on vwan"
$IP -6 neigh replace $WAN6_PEER lladdr 02:00:00:00:99:99 dev vwan nud permanent || fail "IPv6 neighbour"
i=0
while [ $i -lt 128 ]; do
	echo "neigh replace 2001:db8:1::a01:$(printf %x $((10 + i))) lladdr 02:00:0a:01:00:$(printf %02x $((10 + i))) dev vlan nud permanent"
	echo "neigh replace 2001:db8:1::a01:$(printf %x $((0x800 + i))) lladdr 02:00:0a:01:08:$(printf %02x $i) dev vlan nud permanent"
	i=$((i + 1))
done >/tmp/neigh6
$IP -batch /tmp/neigh6 || fail "IPv6 neighbours of the LAN"
# The same for the IPv4 slot clients, whose downloads are timed too.
i=0
while [ $i -lt 128 ]; do
	echo "neigh replace 10.1.0.$((10 + i)) lladdr 02:00:0a:01:00:$(printf %02x $((10 + i))) dev vlan nud permanent"
	i=$((i + 1))
done >/tmp/neigh4
$IP -batch /tmp/neigh4 || fail "IPv4 neighbours of the LAN"
# The multicast reports of the new addresses go out now, not while timing.
sleep 3

# ---- traffic -----------------------------------------------------------------

# send up|down FIRST COUNT STEP PACKETS: from the clients, or to them from
# the WAN, through the router.
send() {
	case $1 in
	up) $IP netns exec lan $SEND eth0 "$LAN_MAC" $WAN_PEER "$@" ;;
	down) $IP netns exec wan $SEND eth0 "$WAN_MAC" $WAN_PEER "$@" ;;
	esac || fail "bw-cost-send $*"
}

up() { send up "$@"; }

# down FIRST COUNT: one packet to each client, from the WAN.
down() { send down "$1" "$2" 1 "$2" >/dev/null; }

tx_packets() { cat /sys/class/net/$1/statistics/tx_packets; }

# The traffic's clients (FIRST COUNT STEP) and the clients created first.
SLOT_TRAFFIC="10.1.0.10 128 1"
TREE_TRAFFIC="10.1.5.0 128 5"

# create slot|tree: one upload from every client of the kind; sets
# `uploads`, the packets sent up so far.
create() {
	downloads=0
	case $1 in
	slot)
		up 10.1.0.10 128 1 128 >/dev/null
		uploads=128
		;;
	tree)
		up 10.1.4.0 256 1 256 >/dev/null
		up 10.1.5.0 644 1 644 >/dev/null
		uploads=900
		;;
	esac
}

# timed ROUND CONFIG FIRST COUNT STEP: the warm-up, then the timed packets,
# uploads, or downloads to the clients where CONFIG ends in _down; adds
# them to `uploads` or `downloads`.
timed() {
	round=$1
	config=$2
	shift 2
	way=up out=vwan
	case $config in *_down) way=down out=vlan ;; esac
	send $way "$@" "$WARMUP" >/dev/null
	before=$(tx_packets $out)
	res=$(send $way "$@" "$PACKETS")
	after=$(tx_packets $out)
	[ $((after - before)) -eq "$PACKETS" ] ||
		fail "$config: $PACKETS packets sent, $((after - before)) forwarded"
	set -- $res
	echo "cost $round $config $2 $4"
	if [ $way = up ]; then
		uploads=$((uploads + WARMUP + PACKETS))
	else
		downloads=$((downloads + WARMUP + PACKETS))
	fi
}

# timed6 ROUND CONFIG FIRST: the warm-up, then the timed packets, over
# IPv6 between the 128 devices from FIRST and the WAN peer, up or down as
# CONFIG ends (_up, _down); adds them to `sent6`.
timed6() {
	way=${2##*_}
	case $way in
	up) ns=lan mac=$LAN_MAC out=vwan ;;
	down) ns=wan mac=$WAN_MAC out=vlan ;;
	esac
	$IP netns exec $ns $SEND eth0 "$mac" $WAN6_PEER $way "$3" 128 1 "$WARMUP" >/dev/null || fail "$2: warm-up"
	before=$(cat /sys/class/net/$out/statistics/tx_packets)
	res=$($IP netns exec $ns $SEND eth0 "$mac" $WAN6_PEER $way "$3" 128 1 "$PACKETS") || fail "$2: bw-cost-send"
	after=$(cat /sys/class/net/$out/statistics/tx_packets)
	[ $((after - before)) -eq "$PACKETS" ] ||
		fail "$2: $PACKETS packets sent, $((after - before)) forwarded"
	set -- "$1" "$2" $res
	echo "cost $1 $2 $4 $6"
	sent6=$((sent6 + WARMUP + PACKETS))
}

# ---- checks of what was counted ----------------------------------------------

# The module's status file: every created client shown, with all uploads
# and one download each.
expect_module() { # config clients
	case $2 in
	slot) down 10.1.0.10 128 ;;
	tree)
		down 10.1.4.0 256
		down 10.1.5.0 644
		;;
	esac
	clients=128
	[ "$2" = tree ] && clients=900
	# The downloads leave neighbour lookups pending on the LAN side; their
	# retries would run during later timings.
	$IP neigh flush dev vlan
	got=$(awk '{ split($4, u, ","); n++; d += $3; s += u[1] } END { print n + 0, d + 0, s + 0 }' /proc/bandwidth)
	want="$clients $(((clients + downloads) * LEN)) $((uploads * LEN))"
	[ "$got" = "$want" ] || fail "$1: status file has clients, down, up = $got; expected $want"
	ok "$1: every packet counted by the module"
}

# The IPv6 parts of the records (bwctl records' DOWN6 and UP6): every
# packet each way, on the records with a MAC from FIRST's devices, and no
# byte unattributed.
expect_ipv6() { # config down_packets up_packets
	got=$($BWCTL records | awk 'NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
		{ d += $col["DOWN6"]; u += $col["UP6"] } END { print d + 0, u + 0 }')
	[ "$got" = "$(($2 * LEN)) $(($3 * LEN))" ] ||
		fail "$1: records hold IPv6 down, up = $got; expected $(($2 * LEN)) $(($3 * LEN))"
	unattributed=$($BWCTL module | sed -n 's/^ipv6 unattributed //p')
	[ "$unattributed" = "0 down 0 up" ] || fail "$1: unattributed IPv6: $unattributed"
	ok "$1: every IPv6 packet counted by the module"
}

expect_nft() { # config
	got=$($NFT list set ip bwcost up | grep -o 'bytes [0-9]*' | awk '{ s += $2 } END { print s + 0 }')
	[ "$got" = $((uploads * LEN)) ] || fail "$1: nftables counted $got bytes up; expected $((uploads * LEN))"
	ok "$1: every packet counted by nftables"
}

# expect_tc CONFIG KIND MAP: the tc peer's pinned map holds every created
# client with all its uploads.
expect_tc() {
	clients=128
	[ "$2" = tree ] && clients=900
	got=$($BPF_READ $PINS/$3) || fail "$1: reading $3"
	want="$clients $uploads $((uploads * LEN))"
	[ "$got" = "$want" ] || fail "$1: map $3 has clients, packets, bytes = $got; expected $want"
	ok "$1: every packet counted by the tc program"
}

# ---- the ways of counting ----------------------------------------------------

# tc_on SECTION: the program of cost-tc.c's section tc/SECTION on the LAN
# interface's ingress, the side its clients' uploads come in by.
tc_on() {
	$TC qdisc add dev vlan clsact || fail "tc qdisc add"
	$TC filter add dev vlan ingress bpf direct-action obj /etc/bw-cost-tc.o sec tc/$1 ||
		fail "tc filter add $1"
}

tc_off() {
	$TC qdisc del dev vlan clsact || fail "tc qdisc del"
	rm -f $PINS/bw_cost_percpu $PINS/bw_cost_atomic
}

module_on() {
	$BWCTL gateway 10.1.0.0/16 || fail "bwctl gateway"
	[ -z "${1:-}" ] || $BWCTL rule add range 10.1.0.0-10.1.0.255 up 1T down 1T || fail "bwctl rule"
	$BWCTL start || fail "bwctl start"
}

# module_on_networks N: the LAN as the last of N networks, so that each of
# its packets walks past the N - 1 others.
module_on_networks() {
	$BWCTL gateway 10.200.0.0/16 || fail "bwctl gateway"
	i=1
	while [ $i -lt $(($1 - 1)) ]; do
		$BWCTL net add 10.$((200 + i)).0.0/16 || fail "bwctl net add"
		i=$((i + 1))
	done
	$BWCTL net add 10.1.0.0/16 || fail "bwctl net add"
	$BWCTL start || fail "bwctl start"
}

for round in $(seq "$ROUNDS"); do
	# No module: the forwarding alone, for both kinds of traffic.
	uploads=0 downloads=0
	timed "$round" none_slot $SLOT_TRAFFIC
	timed "$round" none_tree $TREE_TRAFFIC
	timed "$round" none_down $SLOT_TRAFFIC
	timed6 "$round" none6_up $DUAL6
	timed6 "$round" none6_down $DUAL6

	# The floor: a hook at the same point that only accepts.
	insmod /modules/bw_empty_hook.ko || fail "insmod bw_empty_hook"
	timed "$round" empty $SLOT_TRAFFIC
	timed6 "$round" empty6_up $DUAL6
	rmmod bw_empty_hook || fail "rmmod bw_empty_hook"

	# The hook registered, counting never started.
	insmod /modules/bandwidth.ko || fail "insmod bandwidth"
	timed "$round" off $SLOT_TRAFFIC
	[ -z "$(cat /proc/bandwidth)" ] || fail "off: the status file is not empty"
	ok "off: nothing counted"

	# Started with no subnet: the glue hands every packet to the core,
	# which finds no subnet to count for.
	$BWCTL start || fail "bwctl start"
	timed "$round" started $SLOT_TRAFFIC
	[ -z "$(cat /proc/bandwidth)" ] || fail "started: the status file is not empty"
	ok "started without a subnet: nothing counted"

	module_on
	create slot
	timed "$round" slot $SLOT_TRAFFIC
	timed "$round" slot_down $SLOT_TRAFFIC
	expect_module slot slot

	module_on quotas
	create slot
	timed "$round" slot_quota $SLOT_TRAFFIC
	expect_module slot_quota slot

	# A module without the length mode (an older build, measured for
	# comparison) leaves this way out.
	if $BWCTL length wire 2>/dev/null; then
		module_on
		create slot
		timed "$round" slot_wire $SLOT_TRAFFIC
		expect_module slot_wire slot
		$BWCTL length packet || fail "bwctl length packet"
	fi

	module_on
	create tree
	timed "$round" tree $TREE_TRAFFIC
	expect_module tree tree

	for n in 2 8; do
		module_on_networks $n
		create slot
		timed "$round" slot_net$n $SLOT_TRAFFIC
		expect_module slot_net$n slot
	done

	# The same IPv4 clients while IPv6 is counted per device: its own hook,
	# so the IPv4 packet's path is the same.
	for kind in slot tree; do
		module_on
		$BWCTL ipv6 vlan || fail "bwctl ipv6"
		create $kind
		if [ $kind = slot ]; then
			timed "$round" slot_ipv6 $SLOT_TRAFFIC
		else
			timed "$round" tree_ipv6 $TREE_TRAFFIC
		fi
		expect_module ${kind}_ipv6 $kind
		$BWCTL ipv6 off || fail "bwctl ipv6 off"
	done

	# IPv6 packets: the module's IPv6 hook with IPv6 counting off, then
	# the devices of the slot clients (charged to their IPv4 records) and
	# devices seen only over IPv6 (records of their own), both ways: an
	# upload teaches the module its address, a download is charged through
	# it.
	timed6 "$round" off6_up $DUAL6
	module_on
	$BWCTL ipv6 vlan || fail "bwctl ipv6"
	create slot
	sent6=0
	timed6 "$round" ipv6_up $DUAL6
	up6=$sent6
	timed6 "$round" ipv6_down $DUAL6
	expect_ipv6 ipv6 $((sent6 - up6)) $up6
	module_on
	$BWCTL ipv6 vlan || fail "bwctl ipv6"
	sent6=0
	timed6 "$round" ipv6_only_up $ONLY6
	up6=$sent6
	timed6 "$round" ipv6_only_down $ONLY6
	expect_ipv6 ipv6_only $((sent6 - up6)) $up6
	$BWCTL ipv6 off || fail "bwctl ipv6 off"
	rmmod bandwidth || fail "rmmod bandwidth"

	for kind in slot tree; do
		$NFT -f /etc/bw-cost.nft || fail "nft -f"
		create $kind
		if [ $kind = slot ]; then
			timed "$round" nft_slot $SLOT_TRAFFIC
		else
			timed "$round" nft_tree $TREE_TRAFFIC
		fi
		expect_nft nft_$kind
		$NFT delete table ip bwcost || fail "nft delete table"
	done

	if [ -x $TC ]; then
		tc_on empty
		timed "$round" tc_empty $SLOT_TRAFFIC
		tc_off
		for map in percpu atomic; do
			for kind in slot tree; do
				tc_on $map
				create $kind
				if [ $kind = slot ]; then
					timed "$round" tc_${map}_slot $SLOT_TRAFFIC
				else
					timed "$round" tc_${map}_tree $TREE_TRAFFIC
				fi
				expect_tc tc_${map}_$kind $kind bw_cost_$map
				tc_off
			done
		done
	fi

	# Offloading on: a flowtable's fast path meets no hook of the module,
	# but bwd counts each connection's slow path (cost-offload.nft), over
	# conntrack, which every flowtable needs (cost-conntrack.nft).
	if [ -r /modules/conntrack/order ]; then
		for m in $(cat /modules/conntrack/order); do
			grep -q "^$m " /proc/modules || insmod /modules/conntrack/$m.ko || fail "insmod $m"
		done
		for config in conntrack offload; do
			$NFT -f /etc/bw-cost-$config.nft || fail "nft -f bw-cost-$config.nft"
			timed "$round" $config $SLOT_TRAFFIC
			if [ $config = offload ]; then
				got=$($NFT list set inet bwcost_offload slow | grep -o 'bytes [0-9]*' | awk '{ s += $2 } END { print s + 0 }')
				[ "$got" -eq $(((WARMUP + PACKETS) * LEN)) ] ||
					fail "offload: the slow path's set counted $got bytes, not $(((WARMUP + PACKETS) * LEN))"
				ok "offload: every packet counted in the slow path's set"
			fi
			$NFT delete table inet bwcost_offload || fail "nft delete table"
		done
	fi
done

dmesg | grep -E 'BUG:|Oops|WARNING:|Call Trace' && fail "kernel problems logged"
echo "VM TEST PASSED"
poweroff -f
