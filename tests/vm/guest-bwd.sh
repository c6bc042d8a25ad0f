# Sourced by guest-test.sh: the daemon bwd on the real kernel, started from
# a configuration file, with real traffic from lan6 (10.1.0.6) and from lan5
# over IPv6 only (a device without IPv4, known by its MAC; its addresses
# from guest-test.sh's IPv6 part), a killed and restarted daemon, and the
# module reloaded under it.  Uses the helpers of guest-test.sh (pings,
# pings6, ok, fail, expect_eq, ipv4_len, load_module).

BWD=/usr/sbin/bwd
BWD_STATE=/tmp/bwd-state
BWD_DB=$BWD_STATE/usage.db

# wait_log_in FILE TEXT [COUNT]: until the daemon's log FILE holds TEXT as
# often as asked (default once).
wait_log_in() {
	want=${3:-1}
	for i in $(seq $EVENT_WAIT); do
		[ "$(grep -cF "$2" "$1")" -ge "$want" ] && return 0
		sleep 1
	done
	fail "bwd logged no \"$2\" (x$want): $(cat "$1")"
}

# wait_log TEXT [COUNT]: the same in this part's log.
wait_log() {
	wait_log_in /tmp/bwd.log "$@"
}

# usage_down [DB]: the download bytes of 10.1.0.6 in this period, as bwctl
# usage reads them from DB (default this part's database).
usage_down() {
	$BWCTL usage --csv --db "${1:-$BWD_DB}" | awk -F, '$1 == "10.1.0.6" { print $3 }'
}

# wait_usage BYTES [DB [LOG]]: until a sample has committed that much.
wait_usage() {
	for i in $(seq $EVENT_WAIT); do
		[ "$(usage_down "${2:-}")" = "$1" ] && return 0
		sleep 1
	done
	fail "usage of 10.1.0.6 is [$(usage_down "${2:-}")], expected [$1]: $(cat "${3:-/tmp/bwd.log}")"
}

# bwd_config STATE_DIR: /tmp/bwd.toml for the LAN, monthly, a sample every
# second; rules may be appended.
bwd_config() {
	cat >/tmp/bwd.toml <<-EOF
		lan = "10.1.0.0/16"
		state_dir = "$1"
		interval = 1
		commit_interval = 1
		[period]
		kind = "monthly"
		day = 1
	EOF
}

start_bwd() {
	$BWD -c /tmp/bwd.toml 2>>/tmp/bwd.log &
	bwd_pid=$!
}

bwd_test() {
	if [ ! -x $BWD ]; then
		echo "SKIP: bwd is not in the image; the daemon is not tested"
		return
	fi
	load_module || fail "loading the module for bwd"
	bwd_config "$BWD_STATE"
	# lan5's IPv6 LAN: keys of the top level, before [period].
	{ printf 'ipv6 = true\nipv6_lan = "vlan5"\n'; cat /tmp/bwd.toml; } >/tmp/bwd.toml.new
	mv /tmp/bwd.toml.new /tmp/bwd.toml
	cat >>/tmp/bwd.toml <<-EOF
		[[rule]]
		ip = "10.1.0.6"
		up = "none"
		down = "8K"
		[[rule]]
		mac = "02:00:00:00:00:05"
		up = "none"
		down = "8K"
	EOF
	$BWD --check-config -c /tmp/bwd.toml >/dev/null || fail "bwd --check-config"
	: >/tmp/bwd.log
	start_bwd
	wait_log " running: "
	ok "bwd started from its configuration"

	# 4 x 1400: under the 8 KiB download quota.
	pings lan6 1372 4
	d1=$((4 * $(ipv4_len 1372)))
	wait_usage $d1
	ok "bwd committed the usage"
	pings lan6 1372 3 # past 8192
	d2=$((7 * $(ipv4_len 1372)))
	wait_log "over-quota 10.1.0.6 02:00:00:00:00:06 id 10"
	wait_usage $d2
	expect_eq "over-quota event in the database" \
		"$($BWCTL usage --csv --db $BWD_DB | awk -F, '$1 == "10.1.0.6" { print $5 "," $6 }')" "1,1"

	# lan5 over IPv6 only: a device of its own, stored by its MAC with its
	# IPv6 part, and over its MAC rule's quota.  An echo of N data bytes is
	# an IPv6 packet of N + 48 bytes each way.
	pings6 lan5 2001:db8:1::5 100 2
	pings6 lan5 2001:db8:1::7e57:a11 1372 6 # past 8192
	v6=$((2 * 148 + 6 * 1420))
	wait_log "over-quota device 02:00:00:00:00:05 id "
	device_row() { $BWCTL usage --csv --db $BWD_DB | awk -F, '$1 == "" && $2 == "02:00:00:00:00:05" { print $3, $4, $5, $(NF - 1), $NF }'; }
	for i in $(seq $EVENT_WAIT); do
		[ "$(device_row)" = "$v6 $v6 1 $v6 $v6" ] && break
		sleep 1
	done
	expect_eq "an IPv6-only device's usage, mark and IPv6 part in the database" "$(device_row)" "$v6 $v6 1 $v6 $v6"

	# Killed: the module goes on counting, the restarted daemon goes on from it.
	kill -9 $bwd_pid
	wait $bwd_pid 2>/dev/null
	pings lan6 100 1
	d3=$((d2 + $(ipv4_len 100)))
	start_bwd
	wait_log "kept counting: usage goes on from its counters"
	wait_usage $d3
	ok "usage continues after kill -9"

	# The module reloaded under the daemon: its usage is given back.
	# Where the family's alias loads modules, bwd's own lookup may have
	# loaded it again first.
	rmmod bandwidth || fail "rmmod under bwd"
	load_module 2>/dev/null || grep -q '^bandwidth ' /proc/modules || fail "loading the module under bwd"
	wait_log "usage of this period given back to 2 clients"
	grep -q "^10.1.0.6 02:00:00:00:00:06 $d3 $d3,1\$" /proc/bandwidth ||
		fail "restored record: $(cat /proc/bandwidth)"
	expect_eq "the device's record given back, over quota" \
		"$($BWCTL records | awk '$2 == "02:00:00:00:00:05" { print $1, $3, $4, $8, $9 }')" "0.0.0.0 $v6 $v6 over-quota device"
	ok "the reloaded module holds the usage, over quota"
	pings lan6 100 1
	d4=$((d3 + $(ipv4_len 100)))
	wait_usage $d4
	ok "usage continues after the module reload"

	# Changed by hand while bwd runs: bwctl refuses without --force, and
	# bwd sets the module up again at its next sample, usage kept.
	$BWCTL stop 2>/tmp/bwctl.err && fail "bwctl stop while bwd runs succeeded"
	grep -q -- "--force" /tmp/bwctl.err || fail "bwctl stop's refusal names no --force: $(cat /tmp/bwctl.err)"
	ok "bwctl stop is refused while bwd runs"
	$BWCTL --force stop || fail "bwctl --force stop"
	wait_log "the module was changed behind bwd (0 of the 2 rules)"
	for i in $(seq $EVENT_WAIT); do
		[ "$($BWCTL module | sed -n 's/^rules //p')" = 2 ] && break
		sleep 1
	done
	expect_eq "rules after bwd set the module up again" "$($BWCTL module | sed -n 's/^rules //p')" 2
	pings lan6 100 1
	d4=$((d4 + $(ipv4_len 100)))
	wait_usage $d4
	ok "usage continues after a hand-run stop"

	kill -TERM $bwd_pid
	wait $bwd_pid
	expect_eq "bwd exits 0 on SIGTERM" "$?" 0
	wait_log "stopping: usage committed; the module goes on counting"
	# Priority prefixes are for the journal; a file gets the lines in words.
	! grep -q '^<[0-7]>' /tmp/bwd.log || fail "priority prefixes outside the journal: $(cat /tmp/bwd.log)"
	ok "bwd's log in a file carries no syslog priorities"
	sed 's/^/bwd log: /' /tmp/bwd.log
	rmmod bandwidth || fail "rmmod after bwd"
}
