# Sourced by guest-test.sh after guest-bwd.sh: bwd's quota warning through
# an exec notifier on the real kernel.  lan6 (10.1.0.6) has an 8 KiB daily
# download quota with warn = [80]; its traffic past 80 % runs the hook once
# with the client's facts in its environment and as JSON on its input; more
# traffic in the day runs it no more, traffic past 80 % in the next day
# (the guest's clock moved to it) once again.  Uses the helpers of
# guest-test.sh and guest-bwd.sh (pings, ipv4_len, ok, fail, expect_eq,
# load_module, wait_log_in).

NOTIFY_STATE=/tmp/bwd-notify
NOTIFY_LOG=/tmp/bwd-notify.log
NOTICES=/tmp/notices # one file per notice: EVENT.PID

NOTIFY_DB=$NOTIFY_STATE/usage.db

# notify_wait_usage BYTES: wait_usage (guest-bwd.sh) in this part's database.
notify_wait_usage() {
	wait_usage "$1" $NOTIFY_DB $NOTIFY_LOG
}

# notify_wait_warnings N: until the hook has run for N warnings.
notify_wait_warnings() {
	for i in $(seq $EVENT_WAIT); do
		[ "$(ls $NOTICES | grep -c '^warning\.')" -ge "$1" ] && return 0
		sleep 1
	done
	fail "the hook ran for $(ls $NOTICES | grep -c '^warning\.') warnings, expected $1: $(cat $NOTIFY_LOG)"
}

# check_warning WHAT DAY: the hook's one warning notice of the period that
# starts at DAY (seconds): its environment and its JSON, at its own time.
check_warning() {
	file=$(grep -l "^BW_PERIOD_START=$2\$" $NOTICES/warning.*)
	[ "$(echo "$file" | wc -w)" = 1 ] || fail "$1: warnings of the period: [$file]"
	t=$(sed -n 's/^BW_TIME=//p' "$file")
	[ "$t" -ge "$2" ] || fail "$1: BW_TIME $t before the period"
	expect_eq "$1" "$(cat "$file")" "BW_DIRECTION=down
BW_EVENT=warning
BW_IP=10.1.0.6
BW_MAC=02:00:00:00:00:06
BW_PERCENT=80
BW_PERIOD_END=$(($2 + 86400))
BW_PERIOD_START=$2
BW_QUOTA=8192
BW_TIME=$t
BW_USED=$(usage_down $NOTIFY_DB)
BW_VERSION=1
{\"version\":1,\"event\":\"warning\",\"time\":$t,\"ip\":\"10.1.0.6\",\"mac\":\"02:00:00:00:00:06\",\"percent\":80,\"direction\":\"down\",\"used\":$(usage_down $NOTIFY_DB),\"quota\":8192,\"period_start\":$2,\"period_end\":$(($2 + 86400))}"
}

notify_test() {
	if [ ! -x $BWD ]; then
		echo "SKIP: bwd is not in the image; its notifier is not tested"
		return
	fi
	load_module || fail "loading the module for bwd's notifier"
	notify_began=$(cut -d. -f1 /proc/uptime) # the clock moves a day below
	rm -rf $NOTICES
	mkdir -p $NOTICES
	cat >/tmp/hook <<-EOF
		#!/bin/sh
		{ env | grep '^BW_' | sort; cat; } >$NOTICES/\$BW_EVENT.\$\$
	EOF
	chmod 755 /tmp/hook
	cat >/tmp/notify.toml <<-EOF
		lan = "10.1.0.0/16"
		state_dir = "$NOTIFY_STATE"
		interval = 1
		commit_interval = 1
		[period]
		kind = "daily"
		[[rule]]
		ip = "10.1.0.6"
		up = "none"
		down = "8K"
		warn = [80]
		[notify]
		exec = "/tmp/hook"
	EOF
	: >$NOTIFY_LOG
	$BWD -c /tmp/notify.toml 2>>$NOTIFY_LOG &
	notify_pid=$!
	wait_log_in $NOTIFY_LOG " running: "

	# 4 x 1400 B down: 68 % of 8192; one more: 85 %.
	now=$(date +%s)
	day=$((now - now % 86400))
	pings lan6 1372 4
	notify_wait_usage $((4 * $(ipv4_len 1372)))
	expect_eq "no warning below 80 %" "$(ls $NOTICES | grep -c '^warning\.')" 0
	pings lan6 1372 1
	notify_wait_usage $((5 * $(ipv4_len 1372)))
	notify_wait_warnings 1
	check_warning "the hook's warning at 85 %" $day
	# More in the day, still under the quota: no second run.
	pings lan6 100 2
	notify_wait_usage $((5 * $(ipv4_len 1372) + 2 * $(ipv4_len 100)))
	sleep 2
	expect_eq "the warning is told once in the period" "$(ls $NOTICES | grep -c '^warning\.')" 1

	# The next day: a new period, told again past 80 %.
	next=$((day + 86400))
	date -s "@$((next + 2))" >/dev/null || fail "date -s"
	wait_log_in $NOTIFY_LOG "closed with"
	pings lan6 1372 5
	notify_wait_usage $((5 * $(ipv4_len 1372)))
	notify_wait_warnings 2
	check_warning "the hook's warning in the next period" $next
	expect_eq "one new device, two warnings, one rollover" "$(ls $NOTICES | sed 's/\..*//' | sort | tr '\n' ' ')" \
		"new-device rollover warning warning "

	kill -TERM $notify_pid
	wait $notify_pid || fail "bwd exited with $? on SIGTERM: $(cat $NOTIFY_LOG)"
	grep -q -e '^error: ' -e 'notify: ' $NOTIFY_LOG && fail "bwd logged errors: $(cat $NOTIFY_LOG)"
	sed 's/^/bwd notify log: /' $NOTIFY_LOG
	echo "the notifier's steps took $(($(cut -d. -f1 /proc/uptime) - notify_began)) s"
	rmmod bandwidth || fail "rmmod after bwd's notifier"
}
