# Sourced by guest-test.sh after guest-enforce.sh: counts and holds while an
# admin's flowtable offloads the flows of lan6 (10.1.0.6).
#
#   lan6 10.1.0.6 ── vlan6 ┐  router: table inet filter with
#                          ├─ flowtable ft { devices = { vlan6, vwan }; counter; }
#   wan 192.0.2.2 ── vwan ─┘  and `flow add @ft` in its forward chain
#
# What the router carried for lan6 (nftables counters at the far ends: what
# lan6 received, what the WAN received from it) is the truth the module's
# counts are held to: within 0.1 % each way, after a TCP download, a UDP upload, and a UDP
# upload during which the flowtable is taken away.  A flowtable added and
# removed while bwd runs is noticed within a second (bwd samples every 5 s
# here).  Then lan6, given usage up to 4 MB short of its quota, is kept to
# the slow path and goes over its quota in the middle of a download: what
# it received past its quota when the over-quota line is logged is
# measured, and it must lose its traffic within a second; a reset lets it go; lan7 (10.1.0.7), throttled, stays at its rate
# with a TCP download that the flowtable would otherwise take.  Uses the helpers of guest-test.sh and
# guest-enforce.sh.

BULK=/usr/bin/bw-bulk-probe
OFF_LOG=/tmp/bwd-offload.log
# What lan6 has left of its download quota when its last download begins:
# less than twice the most the transfers before carried in two readings.
SHORT=4000000
FLOWTABLE="flowtable inet filter ft (devices vlan6, vlan7, vwan; counter)"

off_start() {
	$BWD -c /tmp/offload.toml 2>>$OFF_LOG &
	off_pid=$!
}

# received NS: the IPv4 bytes NS received (from lan6, for the WAN).
received() {
	$IP netns exec "$1" $NFT list chain ip own received | sed -n 's/.*counter packets [0-9]* bytes \([0-9]*\).*/\1/p'
}

# What the router carried for lan6: "DOWN UP" in IPv4 bytes.
seen() { echo "$(received lan6) $(received wan)"; }

# What the module counted for lan6: "DOWN UP".
counted() { counts 10.1.0.6 | sed 's/,.*//'; }

# close_to WHAT ACTUAL EXPECTED: within 0.1 %.
close_to() {
	d=$(($2 - $3))
	[ $d -lt 0 ] && d=$((-d))
	[ $((d * 1000)) -le "$3" ] || fail "$1: counted $2, carried $3"
	ok "$1: counted $2 of $3"
}

# The module's counts against lan6's own since BEFORE_SEEN / BEFORE_COUNTED,
# once the fast path's bytes have been added (a second's reading, then the
# restore): exact to 0.1 % each way.
expect_counted() { # what
	for i in $(seq $EVENT_WAIT); do
		sleep 1
		set -- "$1" $(seen) $(counted)
		[ $(($4 - down0)) -ge $((($2 - in0) * 999 / 1000)) ] && [ $(($5 - up0)) -ge $((($3 - out0) * 999 / 1000)) ] && break
	done
	sleep 2 # and nothing more comes
	set -- "$1" $(seen) $(counted)
	close_to "$1, download" $(($4 - down0)) $(($2 - in0))
	close_to "$1, upload" $(($5 - up0)) $(($3 - out0))
}

mark_counts() {
	set -- $(seen) $(counted)
	in0=$1 out0=$2 down0=$3 up0=$4
}

# tcp_down BYTES: from the WAN down to lan6.
tcp_down() {
	$IP netns exec lan6 $BULK tcp-sink 5002 >/tmp/tcp.rx 2>&1 &
	sink=$!
	wait_listening /tmp/tcp.rx
	$IP netns exec wan $BULK tcp-send 10.1.0.6 5002 "$1" 60 || fail "tcp-send of $1 bytes"
	wait $sink
	expect_eq "lan6 received the TCP download" "$(cat /tmp/tcp.rx | tail -n1)" "bytes $1"
}

# udp_up BYTES RATE: from lan6 up to the WAN, paced.
udp_up() {
	$IP netns exec wan $BULK udp-sink 5003 >/tmp/udp.rx 2>&1 &
	sink=$!
	wait_listening /tmp/udp.rx
	$IP netns exec lan6 $BULK udp-send $WAN 5003 "$1" "$2" || fail "udp-send of $1 bytes"
	wait $sink
	# A datagram the WAN's socket had no room for was still carried (its
	# counter is at the input hook, before the socket).
	echo "the WAN's socket took $(tail -n1 /tmp/udp.rx) of $1"
}

# noticed WHAT LINE SCRIPT: SCRIPT run by the admin's nft is logged by bwd
# (LINE) within a second: bwd learns of it from nftables' notifications,
# not at its next sample.
noticed() {
	n=$(grep -cF "$2" $OFF_LOG)
	t0=$(cut -d' ' -f1 /proc/uptime | tr -d .)
	$NFT "$3" || fail "$1: nft $3"
	for i in $(seq 300); do
		[ "$(grep -cF "$2" $OFF_LOG)" -gt "$n" ] && break
		usleep 10000
	done
	took=$(($(cut -d' ' -f1 /proc/uptime | tr -d .) - t0))
	[ "$(grep -cF "$2" $OFF_LOG)" -gt "$n" ] || fail "$1: bwd logged no \"$2\" in 3 s: $(cat $OFF_LOG)"
	[ $took -le 100 ] || fail "$1: bwd took ${took}0 ms to log \"$2\""
	ok "$1: noticed in ${took}0 ms"
}

wait_listening() {
	for i in $(seq 50); do
		grep -q listening "$1" && return
		usleep 100000
	done
	fail "no listener: $(cat "$1")"
}

offload_test() {
	if [ ! -x $BWD ] || [ ! -r /modules/nft/order ] || [ ! -r /modules/offload/order ] || [ ! -x $BULK ]; then
		echo "SKIP: bwd, the flow offloading modules or bulk-probe are not in the image; offloading is not tested"
		return
	fi
	off_began=$(date +%s)
	load_module || fail "loading the module for offloading"
	for m in $(cat /modules/nft/order /modules/offload/order); do
		grep -q "^$m " /proc/modules || insmod /modules/*/$m.ko || fail "insmod $m"
	done
	echo 1 >/proc/sys/net/netfilter/nf_conntrack_acct
	$NFT -f - <<-EOF || fail "the admin's flowtable"
		table inet filter {
			flowtable ft { hook ingress priority 0; devices = { vlan6, vlan7, vwan }; counter; }
			chain forward {
				type filter hook forward priority filter; policy accept;
				meta l4proto { tcp, udp } flow add @ft
			}
		}
	EOF
	for end in "lan6 daddr" "wan saddr"; do
		set -- $end
		$IP netns exec $1 $NFT -f - <<-EOF || fail "the counters of $1"
			table ip own {
				chain received { type filter hook input priority 0; ip $2 10.1.0.6 counter; }
			}
		EOF
	done
	cat >/tmp/offload.toml <<-EOF
		lan = "10.1.0.0/16"
		state_dir = "/tmp/bwd-offload"
		interval = 5
		[period]
		kind = "daily"
		[[rule]]
		ip = "10.1.0.6"
		up = "none"
		down = "1G"
		action = "block"
		[[rule]]
		ip = "10.1.0.7"
		up = "8K"
		down = "none"
		action = "throttle 1 Mbit/s"
		[http]
		listen = "127.0.0.1:9791"
	EOF
	$BWD --check-config -c /tmp/offload.toml >/tmp/check.txt 2>&1 || fail "bwd --check-config: $(cat /tmp/check.txt)"
	grep -qF "/tmp/offload.toml: $FLOWTABLE: offloaded flows skip the forward hook" /tmp/check.txt ||
		fail "bwd --check-config: $(cat /tmp/check.txt)"
	ok "bwd --check-config names the flowtable"
	: >$OFF_LOG
	off_start
	wait_log_in $OFF_LOG "offload: $FLOWTABLE: offloaded flows skip the forward hook: bwd counts their bytes"
	wait_log_in $OFF_LOG "http: listening on 127.0.0.1:9791"
	$NFT list chain inet bandwidth forward | grep -q "hook forward priority filter - 1;" ||
		fail "bwd's chain does not run first: $($NFT list table inet bandwidth)"
	$BWCTL module | grep -qF "$FLOWTABLE: offloaded flows skip" || fail "bwctl module: $($BWCTL module 2>&1)"
	ok "bwd and bwctl module tell of the flowtable"

	# ---- noticed at once, not at a sample -----------------------------------
	noticed "a flowtable added while bwd runs" "offload: flowtable ip extra ft2 (devices vlan8): offloaded flows" \
		"table ip extra { flowtable ft2 { hook ingress priority 0; devices = { vlan8 }; }; }"
	noticed "a flowtable removed while bwd runs" "offload: flowtable ip extra ft2 (devices vlan8) is gone" \
		"delete table ip extra"

	# ---- counted through the fast path --------------------------------------
	mark_counts
	tcp_down 20000000
	expect_counted "a 20 MB TCP download through the flowtable"
	mark_counts
	udp_up 10000000 3000000
	expect_counted "a 10 MB UDP upload through the flowtable"
	# The metrics show what was credited at the last sample.
	for i in $(seq 12); do
		wget -q -O /tmp/metrics.txt http://127.0.0.1:9791/metrics || fail "no /metrics"
		[ "$(sed -n 's/^bandwidth_offloaded_bytes_total \([0-9]*\)$/\1/p' /tmp/metrics.txt)" -gt 29000000 ] && break
		sleep 1
	done
	grep -q '^bandwidth_flowtable_info{family="inet",table="filter",flowtable="ft",offload="software",counter="1"} 1$' \
		/tmp/metrics.txt || fail "metrics: $(grep flowtable /tmp/metrics.txt)"
	offloaded=$(sed -n 's/^bandwidth_offloaded_bytes_total \([0-9]*\)$/\1/p' /tmp/metrics.txt)
	[ "${offloaded:-0}" -gt 29000000 ] || fail "the fast path carried only ${offloaded:-0} of 30 MB"
	ok "the fast path carried the transfers ($offloaded bytes), and the metrics say so"

	# ---- held in the middle of a download -----------------------------------
	# Usage given so that SHORT bytes of its download quota are left.
	quota=$((1024 * 1048576))
	$BWCTL credit 02:00:00:00:00:06 10.1.0.6 $((quota - SHORT - $(counted | cut -d' ' -f1))) 0 ||
		fail "bwctl credit"
	expect_eq "lan6's download quota all but $SHORT bytes used" "$(counted | cut -d' ' -f1)" $((quota - SHORT))
	# Less left than twice what the transfers before carried: its
	# connections keep to the slow path, where the module sees it pass its
	# quota at the packet.
	wait_log_in $OFF_LOG "offload: 10.1.0.6 has less than"
	ok "lan6 kept to the slow path near its quota"
	before=$(seen | cut -d' ' -f1)
	$IP netns exec lan6 $BULK tcp-sink 5004 >/tmp/held.rx 2>&1 &
	held_sink=$!
	wait_listening /tmp/held.rx
	$IP netns exec wan $BULK tcp-send 10.1.0.6 5004 100000000 20 >/dev/null 2>&1 &
	held_send=$!
	for i in $(seq $((EVENT_WAIT * 100))); do
		grep -qF "over-quota 10.1.0.6" $OFF_LOG && break
		usleep 10000
	done
	at_event=$(seen | cut -d' ' -f1)
	grep -qF "over-quota 10.1.0.6" $OFF_LOG || fail "lan6 never went over quota: $(counts 10.1.0.6) $(cat $OFF_LOG)"
	sleep 1
	after_1s=$(seen | cut -d' ' -f1)
	sleep 2
	after_3s=$(seen | cut -d' ' -f1)
	expect_eq "nothing reaches lan6 from one second after its over-quota event on" "$after_3s" "$after_1s"
	past=$((at_event - before - SHORT))
	echo "bytes lan6 received past its quota when its over-quota line was logged: $past" \
		"($SHORT bytes left at the start of the download; after the line: $((after_1s - at_event)));" \
		"past its quota in all: $(($(counted | cut -d' ' -f1) - quota))"
	$NFT list set inet bandwidth block_ip | grep -q "10.1.0.6" || fail "10.1.0.6 not held"
	kill $held_send $held_sink 2>/dev/null
	wait $held_send $held_sink 2>/dev/null

	$BWCTL reset 02:00:00:00:00:06 10.1.0.6 || fail "bwctl reset"
	wait_log_in $OFF_LOG "release 10.1.0.6"
	tcp_down 2000000
	ok "a reset lets lan6 go"

	# ---- throttled through the flowtable ------------------------------------
	pings lan7 1372 6 # past its 8 KiB upload quota
	wait_log_in $OFF_LOG "over-quota 10.1.0.7"
	$IP netns exec lan7 $BULK tcp-sink 5006 4 >/tmp/throttled.rx 2>&1 &
	sink=$!
	wait_listening /tmp/throttled.rx
	$IP netns exec wan $BULK tcp-send 10.1.0.7 5006 100000000 6 >/dev/null 2>&1 &
	sender=$!
	wait $sink
	kill $sender 2>/dev/null
	wait $sender 2>/dev/null
	got=$(sed -n 's/^bytes //p' /tmp/throttled.rx)
	# Offloaded, it would run at the link's rate, many times this.
	within "a throttled client's TCP download, offloadable, in bytes per second" $((got / 4)) 1 $((RATE * 3 / 2))

	# ---- the flowtable taken away in the middle of a transfer ---------------
	mark_counts
	$IP netns exec wan $BULK udp-sink 5005 >/tmp/udp.rx 2>&1 &
	sink=$!
	wait_listening /tmp/udp.rx
	$IP netns exec lan6 $BULK udp-send $WAN 5005 8000000 2000000 &
	sender=$!
	sleep 2
	$NFT delete table inet filter || fail "deleting the admin's table"
	wait $sender || fail "udp-send across the flowtable's removal"
	wait $sink
	echo "the WAN received $(tail -n1 /tmp/udp.rx) of 8000000 across the flowtable's removal"
	wait_log_in $OFF_LOG "offload: $FLOWTABLE is gone"
	expect_counted "an upload whose flowtable went half way, counted once"
	$NFT list chain inet bandwidth forward | grep -q "hook forward priority filter;" ||
		fail "bwd's chain keeps its early priority: $($NFT list chain inet bandwidth forward) $(cat $OFF_LOG)"
	ok "without a flowtable bwd's table is as before"

	kill -TERM $off_pid
	wait $off_pid || fail "bwd exited with $?: $(cat $OFF_LOG)"
	grep -q '^error: ' $OFF_LOG && fail "bwd logged errors: $(cat $OFF_LOG)"
	sed 's/^/bwd offload log: /' $OFF_LOG
	rmmod bandwidth || fail "rmmod after offloading"
	echo "the offloading steps took $(($(date +%s) - off_began)) s"
}
