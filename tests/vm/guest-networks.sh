# Sourced by guest-test.sh: a guest network beside the home LAN, on
# interfaces of its own, as bwd's [[network]] tables set them up.
#
#   lan6    10.1.0.6  home  ──── vlan6:    10.1.0.1 ─┐
#   guest9  10.2.0.9  guest ──── vguest9:  10.2.0.1 ─┴─ router ── wan 192.0.2.2
#
# The guest network's default (8 KiB down, then throttled to 1 Mbit/s)
# holds the guest once over it while the home client keeps its speed; both
# are counted to the byte.  Uses the helpers of guest-test.sh (lan, pings,
# ok, fail, expect_eq, load_module) and guest-enforce.sh (flow, within, counts,
# RATE, FLOW, NFT, wait_log_in).

NET_LOG=/tmp/bwd-networks.log

# grown COUNTS BYTES: COUNTS ("DOWN UP,MARK") with BYTES more each way.
grown() {
	echo "$1" | awk -v b="$2" '{ split($2, u, ","); print $1 + b, u[1] + b "," u[2] }'
}

networks_test() {
	if [ ! -x $BWD ]; then
		echo "SKIP: no bwd in the image; several networks are not tested"
		return
	fi
	load_module || fail "loading the module for several networks"
	lan guest9 10.2.0.9 02:00:00:00:02:09 10.2.0.1
	$IP -n wan route add 10.2.0.0/16 via 192.0.2.1
	cat >/tmp/networks.toml <<-EOF
		state_dir = "/tmp/bwd-networks"
		interval = 1
		[[network]]
		name = "home"
		cidr = "10.1.0.0/16"
		[[network]]
		name = "guest"
		cidr = "10.2.0.0/16"
		up = "none"
		down = "8K"
		action = "throttle 1 Mbit/s"
	EOF
	: >$NET_LOG
	$BWD -c /tmp/networks.toml 2>>$NET_LOG &
	net_pid=$!
	wait_log_in $NET_LOG " running: "
	wait_log_in $NET_LOG "applying the configuration"
	expect_eq "the module counts both networks" "$($BWCTL -c /tmp/networks.toml net list | tr -s ' ' | tr '\n' ';')" \
		"NETWORK CIDR;home 10.1.0.0/16;guest 10.2.0.0/16;"

	pings lan6 100 2
	pings guest9 100 2
	expect_eq "the home client counted exactly" "$(counts 10.1.0.6)" "256 256,0"
	expect_eq "the guest counted exactly" "$(counts 10.2.0.9)" "256 256,0"
	$BWCTL -c /tmp/networks.toml -n show >/tmp/networks.show || fail "bwctl show"
	grep -q "^guest  *10.2.0.9 " /tmp/networks.show || fail "show: $(cat /tmp/networks.show)"
	grep -q "^home  *10.1.0.6 " /tmp/networks.show || fail "show: $(cat /tmp/networks.show)"
	ok "bwctl show names each client's network"

	pings guest9 1372 6 # the sixth reply passes the guest network's 8 KiB
	wait_log_in $NET_LOG "over-quota 10.2.0.9"
	if [ -r /modules/nft/order ] && [ -x $FLOW ] && $NFT list tables >/dev/null 2>&1; then
		$NFT list set inet bandwidth throttle0_ip | grep -q "10.2.0.9" ||
			fail "10.2.0.9 not held: $($NFT list ruleset)"
		within "the guest's download throttled to 1 Mbit/s" "$(flow down guest9 10.2.0.9 $((3 * RATE)))" \
			$((RATE * 8 / 10)) $((RATE * 12 / 10))
		within "the home client's download meanwhile" "$(flow down lan6 10.1.0.6 $((3 * RATE)))" \
			$((2 * RATE)) $((4 * RATE))
	else
		echo "SKIP: no nftables or flow-probe; the guest's throttling is not measured"
	fi
	home=$(counts 10.1.0.6)
	guest=$(counts 10.2.0.9)
	pings lan6 100 3
	pings guest9 100 3
	expect_eq "the home client still counted exactly" "$(counts 10.1.0.6)" "$(grown "$home" 384)"
	expect_eq "the held guest still counted exactly" "$(counts 10.2.0.9)" "$(grown "$guest" 384)"

	kill -TERM $net_pid
	wait $net_pid || fail "bwd exited with $? on SIGTERM: $(cat $NET_LOG)"
	grep -q '^error: ' $NET_LOG && fail "bwd logged errors: $(cat $NET_LOG)"
	rmmod bandwidth || fail "rmmod after several networks"
}
