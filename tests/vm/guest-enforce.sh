# Sourced by guest-test.sh: bwd's over-quota actions in the real kernel's
# nftables.  lan5 (10.1.0.5) is blocked, lan7 (10.1.0.7) throttled to
# 1 Mbit/s, lan6 (10.1.0.6) has no quota; the daemon is restarted while
# lan5 is held (its IPv6 too, also from an address it takes while held;
# lan7's IPv6 is throttled, its IPv4 and two IPv6 addresses to one rate),
# lan5 is reset (a release) and the period rolls over.
# Throughput is measured with paced UDP flows (flow-probe.c) after the
# token bucket has spent what it held at the start.  Uses the helpers of
# guest-test.sh (pings, ok, fail, expect_eq, load_module).

FLOW=/usr/bin/bw-flow-probe
NFT=/usr/sbin/nft
ENF_LOG=/tmp/bwd-enforce.log
RATE=125000 # bytes per second: "throttle 1 Mbit/s"

# enf_wait_log TEXT [COUNT]: until the daemon's log holds TEXT that often
# (wait_log_in, guest-bwd.sh).
enf_wait_log() {
	wait_log_in "$ENF_LOG" "$@"
}

enf_start() {
	$BWD -c /tmp/enforce.toml 2>>$ENF_LOG &
	enf_pid=$!
}

enf_stop() {
	kill -TERM $enf_pid
	wait $enf_pid || fail "bwd exited with $? on SIGTERM: $(cat $ENF_LOG)"
}

# The module's "DOWN UP,MARK" of a client.
counts() { grep "^$1 " /proc/bandwidth | cut -d' ' -f3-; }

# no_pings NS: not one echo request of NS gets an answer.
no_pings() {
	out=$($IP netns exec "$1" ping -q -c 2 -W 1 $WAN 2>&1)
	echo "$out" | grep -q "2 packets transmitted, 0 packets received" || fail "$1 is not blocked: $out"
}

# flow up|down NS ADDRESS SEND_RATE [ADDRESS2]: a UDP flow at SEND_RATE
# bytes per second for 5 s, up from NS to the WAN or down from the WAN to
# ADDRESS in NS; with ADDRESS2 a second one at the same time, up to it
# (an address of the WAN) or down to it (in NS), into the same receiver.
# Prints what the receiver measured after its first 1.5 s.
flow() {
	if [ "$1" = up ]; then rx=wan tx=$2 dst=$WAN; else rx=$2 tx=wan dst=$3; fi
	$IP netns exec $rx $FLOW recv 5001 4 1.5 >/tmp/flow.rx 2>&1 &
	rxpid=$!
	for i in $(seq 50); do
		grep -q listening /tmp/flow.rx && break
		usleep 100000
	done
	[ -z "$5" ] || { $IP netns exec $tx $FLOW send "$5" 5001 "$4" 5 1000 & }
	second=$!
	$IP netns exec $tx $FLOW send "$dst" 5001 "$4" 5 1000 || fail "flow-probe send from $tx"
	[ -z "$5" ] || wait $second || fail "flow-probe send from $tx to $5"
	wait $rxpid
	sed -n 's/^packets [0-9]* bytes [0-9]* rate \([0-9]*\)$/\1/p' /tmp/flow.rx
}

# within NAME VALUE LOW HIGH
within() {
	[ -n "$2" ] && [ "$2" -ge "$3" ] && [ "$2" -le "$4" ] || fail "$1: $2 is not within $3..$4"
	ok "$1 ($2)"
}

enforce_test() {
	if [ ! -x $BWD ] || [ ! -r /modules/nft/order ] || [ ! -x $FLOW ]; then
		echo "SKIP: bwd, the nftables modules or flow-probe are not in the image; enforcement is not tested"
		return
	fi
	load_module || fail "loading the module for enforcement"
	cat >/tmp/enforce.toml <<-EOF
		lan = "10.1.0.0/16"
		state_dir = "/tmp/bwd-enforce"
		interval = 1
		commit_interval = 1
		[period]
		kind = "daily"
		[[rule]]
		ip = "10.1.0.5"
		up = "none"
		down = "8K"
		action = "block"
		[[rule]]
		ip = "10.1.0.7"
		up = "none"
		down = "8K"
		action = "throttle 1 Mbit/s"
		[http]
		listen = "127.0.0.1:9790"
	EOF
	: >$ENF_LOG
	# Started on a kernel without nftables yet: it says so and counts.
	enf_start
	enf_wait_log " running: "
	enf_wait_log "error: nftables: cannot lay out table inet bandwidth: no nftables in this kernel"
	pings lan6 100 1
	ok "without nftables bwd says so and goes on"
	# The router's loopback is still down here: the listener waits for it.
	enf_wait_log "error: http: cannot listen on 127.0.0.1:9790: Cannot assign requested address; trying again later"
	$IP link set lo up
	enf_wait_log "http: listening on 127.0.0.1:9790"
	ok "the listener binds once it can"
	for m in $(cat /modules/nft/order); do
		insmod /modules/nft/$m.ko || fail "insmod $m"
	done
	enf_wait_log "nftables: table inet bandwidth is in place again"
	# From here on nothing is refused (before, a retry may also have met
	# nftables half loaded).
	enf_errors_from=$(wc -l <$ENF_LOG)
	$NFT list chain inet bandwidth forward >/tmp/chain.txt 2>&1 || fail "no table: $(cat /tmp/chain.txt) $(cat $ENF_LOG)"
	grep -q "hook forward priority filter" /tmp/chain.txt || fail "chain: $(cat /tmp/chain.txt)"
	ok "bwd laid out its nftables table"
	within "lan7's upload before its quota is not throttled" "$(flow up lan7 x $((3 * RATE)))" $((2 * RATE)) $((4 * RATE))

	# ---- block -------------------------------------------------------------
	pings lan5 1372 6 # the sixth answer passes 8 KiB
	enf_wait_log "over-quota 10.1.0.5"
	$NFT list set inet bandwidth block_ip | grep -q "10.1.0.5" || fail "10.1.0.5 not held: $($NFT list ruleset)"
	before=$(counts 10.1.0.5)
	no_pings lan5
	expect_eq "nothing comes down to a blocked client" "$(flow down lan5 10.1.0.5 50000)" 0
	expect_eq "the module counts nothing of a blocked client" "$(counts 10.1.0.5)" "$before"
	ok "a blocked client loses its forwarded traffic both ways"
	# Its IPv6 (addresses from guest-test.sh), also from an address it takes
	# while held: what it sends teaches the chain the address, and nothing
	# comes down to it.
	$IP -n lan5 addr add 2001:db8:1::bad/64 dev eth0 nodad
	$IP netns exec lan5 ping -6 -q -c 1 -W 1 -I 2001:db8:1::bad $WAN6 >/dev/null 2>&1 &&
		fail "a blocked client's IPv6 echo came back"
	$NFT list set inet bandwidth block_ip6 | grep -q "2001:db8:1::bad" ||
		fail "the new address was not learned: $($NFT list set inet bandwidth block_ip6)"
	echos() { $IP netns exec lan5 awk '$1 == "Icmp6InEchos" { print $2 }' /proc/net/snmp6; }
	echos_before=$(echos)
	$IP netns exec wan ping -6 -q -c 3 -W 1 2001:db8:1::bad >/dev/null 2>&1
	expect_eq "no IPv6 comes down to a blocked client's new address" "$(echos)" "$echos_before"
	$IP netns exec lan5 ping -q -c 1 -W 2 10.1.0.1 >/dev/null || fail "a blocked client cannot reach the router"
	ok "the router itself stays reachable"
	l6=$(counts 10.1.0.6)
	pings lan6 64 2
	[ "$(counts 10.1.0.6)" != "$l6" ] || fail "lan6 was not counted"
	ok "another client keeps its traffic"

	enf_stop
	no_pings lan5
	ok "held while no daemon runs"
	enf_start
	enf_wait_log " running: " 2
	enf_wait_log "state read back (daemon restarted)"
	no_pings lan5
	expect_eq "the module's count still unchanged" "$(counts 10.1.0.5)" "$before"
	ok "held across a daemon restart"

	# ---- throttle ------------------------------------------------------------
	pings lan7 1372 6
	enf_wait_log "over-quota 10.1.0.7"
	# Within 20 % of the rate, each way.
	within "lan7's upload throttled to 1 Mbit/s" "$(flow up lan7 x $((3 * RATE)))" $((RATE * 8 / 10)) $((RATE * 12 / 10))
	within "lan7's download throttled to 1 Mbit/s" "$(flow down lan7 10.1.0.7 $((3 * RATE)))" \
		$((RATE * 8 / 10)) $((RATE * 12 / 10))
	within "lan6's upload meanwhile" "$(flow up lan6 x $((3 * RATE)))" $((2 * RATE)) $((4 * RATE))
	# Its IPv6 download too, to the address it sends from.
	$IP addr add 2001:db8:7::1/64 dev vlan7 nodad
	$IP -n lan7 addr add 2001:db8:7::7/64 dev eth0 nodad
	$IP -n lan7 route add default via 2001:db8:7::1
	$IP -n wan route add 2001:db8:7::/64 via 2001:db8:ff::1
	pings6 lan7 2001:db8:7::7 64 1
	within "lan7's IPv6 download throttled to 1 Mbit/s" "$(flow down lan7 2001:db8:7::7 $((3 * RATE)))" \
		$((RATE * 8 / 10)) $((RATE * 12 / 10))
	# One rate for the device, however many addresses it uses at once: a
	# privacy address beside the static one, and its IPv4 beside its IPv6.
	$IP -n lan7 addr add 2001:db8:7::7e57:77/64 dev eth0 nodad
	pings6 lan7 2001:db8:7::7e57:77 64 1
	within "lan7's IPv6 downloads to two addresses at once, together" \
		"$(flow down lan7 2001:db8:7::7 $((3 * RATE)) 2001:db8:7::7e57:77)" $((RATE * 8 / 10)) $((RATE * 12 / 10))
	within "lan7's IPv4 and IPv6 downloads at once, together" \
		"$(flow down lan7 10.1.0.7 $((3 * RATE)) 2001:db8:7::7e57:77)" $((RATE * 8 / 10)) $((RATE * 12 / 10))
	within "lan7's IPv4 and IPv6 uploads at once, together" "$(flow up lan7 x $((3 * RATE)) $WAN6)" \
		$((RATE * 8 / 10)) $((RATE * 12 / 10))

	# ---- let go --------------------------------------------------------------
	$BWCTL reset 02:00:00:00:00:05 10.1.0.5 || fail "bwctl reset"
	enf_wait_log "release 10.1.0.5"
	# bwd logs the release before it takes the client out of its sets; on
	# several CPUs the pings can come in between.
	for i in $(seq 100); do
		$NFT list set inet bandwidth block_ip | grep -q "10.1.0.5" ||
			$NFT list set inet bandwidth block_mac | grep -q "02:00:00:00:00:05" || break
		[ "$i" -lt 100 ] || fail "10.1.0.5 still held 10 s after its release: $($NFT list ruleset)"
		usleep 100000
	done
	pings lan5 64 3
	pings6 lan5 2001:db8:1::bad 64 2
	ok "a reset client gets its traffic back, IPv6 too"
	date -s "@$((($(date +%s) / 86400 + 1) * 86400 + 2))" >/dev/null || fail "date -s"
	enf_wait_log "closed with"
	within "lan7's upload after the rollover" "$(flow up lan7 x $((3 * RATE)))" $((2 * RATE)) $((4 * RATE))
	$NFT list set inet bandwidth throttle0_ip | grep -q "10.1.0.7" && fail "10.1.0.7 still held after the rollover"
	ok "the rollover lets everyone go"

	wget -q -O /tmp/metrics.txt http://127.0.0.1:9790/metrics || fail "no /metrics"
	grep -q '^bandwidth_client_bytes_total{ip="10.1.0.7",mac="02:00:00:00:00:07",host="",network="lan",direction="up"} [1-9]' \
		/tmp/metrics.txt || fail "metrics: $(cat /tmp/metrics.txt)"
	ok "/metrics on the real system"

	enf_stop
	! grep -q '^<[0-7]>' $ENF_LOG || fail "priority prefixes outside the journal: $(cat $ENF_LOG)"
	tail -n +$((enf_errors_from + 1)) $ENF_LOG | grep -q '^error: ' && fail "bwd logged errors: $(cat $ENF_LOG)"
	sed 's/^/bwd enforce log: /' $ENF_LOG
	rmmod bandwidth || fail "rmmod after enforcement"
}
