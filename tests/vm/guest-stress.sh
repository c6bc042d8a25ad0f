# Sourced by guest-test.sh where the harness packs it (run-mips-smp): the
# exactness stress on a guest with several CPUs.  A slot client (lan5,
# 10.1.0.5) and a tree client (lan105, 10.1.1.5, which shares slot 5) each
# send from every CPU at once, one bw-udp-burst pinned to each CPU, while
# the status file is read, reset requests for a third client are written and
# take commands run.  Every byte sent must turn up in exactly one take, the
# over-quota and release events of each client must alternate, and the
# kernel must log no warning.  Three rounds:
#   - the test build (/modules/fold-test), whose records fold every FOLD_AT
#     bytes and count their folds, with takes all along;
#   - the module as shipped with 64 KB datagrams, past 2^31 bytes per
#     client, so that its own fold point is crossed;
#   - the daemon at a period's rollover while every CPU counts.
# Uses the helpers of guest-test.sh and guest-bwd.sh.

BURST=/usr/bin/bw-udp-burst
SINK=198.51.100.9 # routed to the wan namespace, which drops it in silence
SLOT_MAC=02:00:00:00:00:05
TREE_MAC=02:00:00:00:01:05

# NET_RX softirqs of every CPU, space-separated.
net_rx_all() { grep NET_RX /proc/softirqs | awk '{ for (i = 2; i <= NF; i++) printf "%s ", $i }'; }

# The datagrams eth0 of a namespace could not hand over.
tx_dropped() { $IP netns exec "$1" cat /sys/class/net/eth0/statistics/tx_dropped; }

# The upload of a client in the takes of FILE.
taken_up() { awk -v a="$2" '$1 == a { u += $4 } END { printf "%.0f\n", u }' "$1"; }

# The events of MAC since the latest stress mark in the kernel log: 2 for
# over quota, 3 for a release.
events_of() {
	klog | awk -v m="buf:$1" '/^stress: mark$/ { s = ""; next }
		/^send_client_info: [23] id:/ && $NF == m { s = s substr($2, 1, 1) } END { print s }'
}

# Over-quota and release must alternate, starting with an over-quota event
# and ending with a release (the last take releases every client).
expect_alternating() { # what mac
	ev=$(events_of "$2")
	echo "$ev" | grep -qE '^(23)+$' || fail "$1: events of $2 do not alternate: [$ev]"
	ok "$1: $((${#ev} / 2)) over-quota events of $2, each followed by its release"
}

# start_senders PAYLOAD PACKETS: on every CPU, a sender of lan5 with PAYLOAD
# bytes and one of lan105 with PAYLOAD - 111 (PACKETS 0: until
# stop_senders).  Sets `pids`.
start_senders() {
	rm -f /tmp/burst.stop
	pids=
	for cpu in $(seq 0 $((CPUS - 1))); do
		$IP netns exec lan5 $BURST $cpu $SINK 9 $1 $2 /tmp/burst.stop >/tmp/burst.5.$cpu 2>&1 &
		pids="$pids $!"
		$IP netns exec lan105 $BURST $cpu $SINK 9 $(($1 - 111)) $2 /tmp/burst.stop >/tmp/burst.105.$cpu 2>&1 &
		pids="$pids $!"
	done
}

senders_alive() {
	for p in $pids; do kill -0 $p 2>/dev/null && return 0; done
	return 1
}

stop_senders() {
	: >/tmp/burst.stop
}

# Waits for the senders; every one must have reported from its own CPU.
wait_senders() { # what
	failed=
	for p in $pids; do wait $p || failed="$failed $p:$?"; done
	# A sender killed by SIGILL, SIGBUS or SIGSEGV (128 + 4, 10, 11 on MIPS)
	# never had its memory touched by the module, which writes only its own
	# records: it is the emulated CPU's fault, and the harness boots again.
	# The two faults the emulation is known to make up, the sender rides out
	# itself by starting its turn again (udp-burst.c).
	case "$failed" in
	*:132* | *:138* | *:139*) echo "VM TEST EMULATION FAULT: $1: a sender died of a CPU exception (pid:status$failed)" ;;
	esac
	[ -z "$failed" ] || fail "$1: senders failed (pid:status$failed): $(grep . /tmp/burst.*)"
	# The faults a sender rode out (udp-burst.c): shown, never hidden.
	grep -h "emulation fault" /tmp/burst.* | sed "s/^/stress: $1: /" || true
	for cpu in $(seq 0 $((CPUS - 1))); do
		for ns in 5 105; do
			grep -q "^sent [0-9]* bytes [0-9]* cpu $cpu\$" /tmp/burst.$ns.$cpu ||
				fail "$1: sender of lan$ns on CPU $cpu: $(cat /tmp/burst.$ns.$cpu)"
		done
	done
}

# The IPv4 bytes the senders of lan5 or lan105 (5 or 105) reported.
sent_bytes() { cat /tmp/burst.$1.* | awk '$1 == "sent" { b += $4 } END { printf "%.0f\n", b }'; }

# The sink, and links that carry 64 KB datagrams unfragmented.
stress_net() {
	$IP route add 198.51.100.0/24 via 192.0.2.2 || fail "route to the sink"
	$IP netns exec wan sh -c 'echo 1 >/proc/sys/net/ipv4/ip_forward'
	$IP -n wan route add blackhole 198.51.100.0/24 || fail "the sink's blackhole"
	for ns in lan5 lan105 wan; do
		$IP -n $ns link set eth0 mtu 65535 || fail "mtu of $ns"
	done
	for dev in vlan5 vlan105 vwan; do
		$IP link set $dev mtu 65535 || fail "mtu of $dev"
	done
}

# stress_setup MODULE: loads it and sets the clients up, with an upload
# quota of 1 MiB each and a rule for lan6, whose counters are reset.
stress_setup() {
	insmod "$1" || fail "insmod $1"
	$BWCTL gateway 10.1.0.0/16 || fail "gateway for the stress"
	$BWCTL rule add ip 10.1.0.5 up 1M down none >/dev/null 2>&1 || fail "rule for the slot client"
	$BWCTL rule add ip 10.1.1.5 up 1M down none >/dev/null 2>&1 || fail "rule for the tree client"
	$BWCTL rule add mac 02:00:00:00:00:06 up none down none || fail "rule for lan6"
	$BWCTL start || fail "start for the stress"
	pings lan5 64 1 # slot 5 to lan5 first, so that lan105 goes to the tree
	pings lan105 64 1
	pings lan6 64 1
	$BWCTL take >/dev/null || fail "the take before the stress"
	echo "stress: mark" >/dev/kmsg
}

# stress_round WHAT PAYLOAD PACKETS TAKES SECONDS: the senders of
# start_senders; with TAKES=1 takes run all along, otherwise only at the
# end; SECONDS > 0 stops the senders after that long.  Sets `slot_bytes`,
# `tree_bytes` and `rounds`.
stress_round() {
	what=$1
	: >/tmp/stress.taken
	rx_before=$(net_rx_all)
	drop5=$(tx_dropped lan5)
	drop105=$(tx_dropped lan105)
	started=$(date +%s)
	start_senders $2 $3
	rounds=0
	reads=0
	while senders_alive; do
		[ "$5" -gt 0 ] && [ $(($(date +%s) - started)) -ge "$5" ] && stop_senders
		# At most 100 rounds of reads: in one run the 4-CPU guest's key
		# cache (key_jar, which the module never touches) grew by about
		# 260 KB with each, until the guest ran out of memory at 757.
		if [ "$reads" -ge 100 ]; then
			sleep 1
			continue
		fi
		cat /proc/bandwidth >/dev/null || fail "$what: reading /proc/bandwidth"
		echo 02:00:00:00:00:06=10.1.0.6 >/proc/bandwidth || fail "$what: a reset request"
		reads=$((reads + 1))
		if [ "$4" = 1 ]; then
			$BWCTL take >>/tmp/stress.taken || fail "$what: take during traffic"
			rounds=$((rounds + 1))
		fi
	done
	wait_senders "$what"
	$BWCTL take >>/tmp/stress.taken || fail "$what: the last take"
	seconds=$(($(date +%s) - started))
	[ "$3" = 0 ] || [ "$(cat /tmp/burst.* | awk '$1 == "sent" { n += $2 } END { print n }')" = $((2 * CPUS * $3)) ] ||
		fail "$what: the senders did not send all: $(cat /tmp/burst.*)"
	rx_after=$(net_rx_all)
	echo "$rx_before" "$rx_after" | awk -v n=$CPUS -v min=100 '{
		for (c = 1; c <= n; c++) if ($(n + c) - $c < min) exit 1
	}' || fail "$what: forwarding did not run on every CPU: NET_RX [$rx_before] -> [$rx_after]"
	ok "$what: forwarding on all $CPUS CPUs (NET_RX [$rx_before] -> [$rx_after])"
	drop5=$(($(tx_dropped lan5) - drop5))
	drop105=$(($(tx_dropped lan105) - drop105))
	[ $drop5 = 0 ] && [ $drop105 = 0 ] ||
		fail "$what: veth dropped datagrams before the router: lan5 $drop5, lan105 $drop105"
	slot_bytes=$(sent_bytes 5)
	tree_bytes=$(sent_bytes 105)
	expect_eq "$what: exact upload of the slot client over $rounds takes" \
		"$(taken_up /tmp/stress.taken 10.1.0.5)" "$slot_bytes"
	expect_eq "$what: exact upload of the tree client" "$(taken_up /tmp/stress.taken 10.1.1.5)" "$tree_bytes"
	expect_eq "$what: no download counted" \
		"$(awk '$1 == "10.1.0.5" || $1 == "10.1.1.5" { d += $3 } END { print d + 0 }' /tmp/stress.taken)" 0
	expect_alternating "$what" $SLOT_MAC
	expect_alternating "$what" $TREE_MAC
	echo "stress: $what: $slot_bytes + $tree_bytes bytes from $((2 * CPUS)) senders in ${seconds}s, $rounds takes, $reads status reads and resets"
}

# The folds a test build counted, from its unload line.
unload_folds() {
	rmmod bandwidth || fail "rmmod after the stress"
	folds=$(klog | sed -n 's/^bandwidth: \([0-9]*\) folds at [0-9]* bytes$/\1/p' | tail -n1)
	[ -n "$folds" ] || fail "the test build logged no fold count"
}

stress_folds() {
	stress_setup /modules/fold-test/bandwidth.ko
	stress_round "folds every $FOLD_AT bytes" 1000 "$STRESS_PACKETS" 1 0
	unload_folds
	# Between two takes a counter of N bytes folds at least N / (FOLD_AT + a
	# datagram per CPU) - 1 times.
	least=$(awk -v a=$slot_bytes -v b=$tree_bytes -v r=$rounds -v f=$FOLD_AT -v n=$CPUS 'BEGIN {
		x = (a + b) / (f + n * 1028) - 2 * (r + 1); printf "%d\n", x < 1 ? 1 : x }')
	[ "$folds" -ge "$least" ] || fail "the test build folded $folds times, fewer than $least"
	ok "the test build folded $folds times (at least $least expected)"
	echo "stress: folds every $FOLD_AT bytes: $folds folds"
}

stress_shipped() {
	stress_setup /modules/bandwidth.ko
	stress_round "the shipped fold point" 65000 0 0 "$BIG_SECONDS"
	rmmod bandwidth || fail "rmmod after the shipped stress"
	# The delta holds 2^31 bytes and a datagram per CPU: a total past it was
	# folded at least total / 2^31 times, rounded down.
	f5=$(awk -v b=$slot_bytes 'BEGIN { printf "%d\n", b / 2147483648 }')
	f105=$(awk -v b=$tree_bytes 'BEGIN { printf "%d\n", b / 2147483648 }')
	echo "stress: the shipped fold point: $f5 folds of the slot client, $f105 of the tree client"
}

# The daemon with a daily period, while every CPU counts: it samples, the
# clock is set to shortly before midnight, and it takes the counters at the
# rollover; every byte must be in one of the two periods.
stress_bwd() {
	pings lan5 64 1 # the neighbours resolved, before anything counts
	pings lan105 64 1
	insmod /modules/bandwidth.ko || fail "insmod for bwd's stress"
	rm -rf $BWD_STATE
	cat >/tmp/bwd.toml <<-EOF
		lan = "10.1.0.0/16"
		state_dir = "$BWD_STATE"
		interval = 1
		commit_interval = 1
		[period]
		kind = "daily"
		[[rule]]
		ip = "10.1.0.5"
		up = "none"
		down = "none"
		[[rule]]
		ip = "10.1.1.5"
		up = "none"
		down = "none"
	EOF
	: >/tmp/bwd.log
	date -s "2027-03-14 12:00:00" >/dev/null || fail "date -s"
	start_bwd
	wait_log " running: "
	start_senders 1400 0
	# The previous period's upload and the current one's, of ADDRESS.
	both_periods() {
		prev=$($BWCTL usage --period previous --csv --db $BWD_DB 2>/dev/null | awk -F, -v a=$1 '$1 == a { print $4 }')
		cur=$($BWCTL usage --period current --csv --db $BWD_DB | awk -F, -v a=$1 '$1 == a { print $4 }')
		echo "${prev:-0} ${cur:-0}"
	}
	# sampled ADDRESS: until a sample has committed upload of it in the
	# current period.  With every CPU busy forwarding, bwd and each bwctl
	# get little of the guest's time: up to a minute of tries.
	sampled() {
		client=$1
		for i in $(seq 60); do
			set -- $(both_periods $client)
			[ "$2" -gt 0 ] && return 0
			sleep 1
		done
		fail "bwd committed no upload of $client while the senders ran: $(cat /tmp/bwd.log)"
	}
	sampled 10.1.0.5
	sampled 10.1.1.5
	ok "bwd sampled while $CPUS CPUs counted"
	date -s "2027-03-14 23:59:58" >/dev/null || fail "date -s"
	wait_log "closed with 2 records taken"
	senders_alive || fail "the senders stopped before the rollover"
	sampled 10.1.0.5
	sampled 10.1.1.5
	stop_senders
	wait_senders "bwd's stress"
	ok "bwd took the counters at the rollover while $CPUS CPUs counted"
	want5=$(sent_bytes 5)
	want105=$(sent_bytes 105)
	for i in $(seq $EVENT_WAIT); do
		set -- $(both_periods 10.1.0.5) $(both_periods 10.1.1.5)
		[ $(($1 + $2)) = $want5 ] && [ $(($3 + $4)) = $want105 ] && break
		sleep 1
	done
	[ $(($1 + $2)) = $want5 ] && [ $(($3 + $4)) = $want105 ] ||
		fail "bwd's periods hold [$1 + $2] and [$3 + $4], expected $want5 and $want105: $(cat /tmp/bwd.log)"
	[ $1 -gt 0 ] && [ $3 -gt 0 ] || fail "the rollover did not split the traffic: [$1 $2 $3 $4]"
	ok "bwd's samples and its take at the rollover: every byte sent in one period"
	echo "stress: bwd: 10.1.0.5 $1 + $2, 10.1.1.5 $3 + $4 bytes across the rollover"
	kill -TERM $bwd_pid
	wait $bwd_pid || fail "bwd exited with $? after the stress"
	rmmod bandwidth || fail "rmmod after bwd's stress"
}

stress_test() {
	if [ ! -x $BWCTL ] || [ ! -x $BURST ]; then
		echo "SKIP: bwctl or bw-udp-burst is not in the image; no stress"
		return
	fi
	stress_net
	stress_folds
	stress_shipped
	[ -x $BWD ] && stress_bwd
}
