# Sourced by guest-test.sh: counting where the kernel aggregates.  TCP from
# lan8 to the wan side and back with segmentation offloads on: veth hands
# the sender's TSO/GSO aggregates across the router's forward hook as they
# are, and the router's outgoing veths take one segment at a time
# (gso_max_segs 1), so that the far side receives the packets a wire would
# carry and captures their IPv4 lengths (flow-probe tcp-recv).  In wire mode
# the module's counts equal the capture; in packet mode they fall short,
# which shows that aggregates did reach the hook.

FLOW=/usr/bin/bw-flow-probe
WIRE_BYTES=2000000

# transfer FROM TO TO_ADDR FROM_ADDR: WIRE_BYTES over TCP; the IPv4 bytes the
# receiver captured from FROM_ADDR.
transfer() {
	# Emptied first: the background receiver's own redirection may come
	# after the wait below has read the last transfer's "listening".
	: >/tmp/wire.recv
	$IP netns exec "$2" $FLOW tcp-recv 5002 "$4" 120 >/tmp/wire.recv 2>&1 &
	receiver=$!
	tries=0
	until grep -q listening /tmp/wire.recv; do
		tries=$((tries + 1))
		[ $tries -le 20 ] || fail "tcp-recv in $2 did not start: $(cat /tmp/wire.recv)"
		sleep 1
	done
	$IP netns exec "$1" $FLOW tcp-send "$3" 5002 $WIRE_BYTES || fail "tcp-send from $1"
	wait $receiver || fail "tcp-recv in $2: $(cat /tmp/wire.recv)"
	line=$(grep '^stream ' /tmp/wire.recv)
	[ "$(echo "$line" | cut -d' ' -f2)" = $WIRE_BYTES ] || fail "$2 received [$line]"
	echo "$line" | cut -d' ' -f6
}

# The bytes the module took from lan8's record: "DOWN UP".
take_lan8() {
	$BWCTL take | awk '$1 == "10.1.0.8" { print $3, $4 }'
}

wire_test() {
	if [ ! -x $FLOW ]; then
		echo "SKIP: no flow-probe in the image; counting of aggregates is not tested"
		return
	fi
	$IP link set dev vwan gso_max_segs 1 || fail "gso_max_segs on vwan"
	$IP link set dev vlan8 gso_max_segs 1 || fail "gso_max_segs on vlan8"
	echo 10000 >/proc/sys/net/core/netdev_max_backlog
	take_lan8 >/dev/null

	$BWCTL length packet || fail "bwctl length packet"
	wire=$(transfer lan8 wan $WAN 10.1.0.8)
	up=$(take_lan8 | cut -d' ' -f2)
	[ "$up" -lt "$wire" ] || fail "packet length: $up bytes counted, $wire on the wire: no aggregate reached the hook"
	ok "packet length counts an aggregate as one packet: $up of $wire bytes"

	$BWCTL length wire || fail "bwctl length wire"
	expect_eq "bwctl length" "$($BWCTL length)" wire
	wire=$(transfer lan8 wan $WAN 10.1.0.8)
	expect_eq "wire length of an upload with TSO/GSO" "$(take_lan8 | cut -d' ' -f2)" "$wire"
	wire=$(transfer wan lan8 10.1.0.8 $WAN)
	expect_eq "wire length of a download with TSO/GSO" "$(take_lan8 | cut -d' ' -f1)" "$wire"
	$BWCTL length packet || fail "bwctl length packet"
}
