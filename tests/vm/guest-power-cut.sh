# Sourced by guest-test.sh: a power cut under the daemon.  The harness boots
# twice on one ext4 disk image (/dev/vda).  Before the cut: bwd counts real
# traffic from lan6 (10.1.0.6) into its database on the disk, bwctl usage
# shows it, and the machine is reset at once, without a sync.  After the
# cut: the same image mounted again (the journal replayed) must hold the
# usage that was shown.  Uses the helpers of guest-test.sh and
# guest-bwd.sh.

DISK=/mnt/disk

mount_disk() {
	for m in $(cat /modules/disk/order); do
		insmod /modules/disk/$m.ko || fail "insmod $m"
	done
	for i in $(seq 10); do
		[ -b /dev/vda ] && break
		sleep 1
	done
	mkdir -p $DISK
	mount -t ext4 /dev/vda $DISK || fail "mounting the disk: $(dmesg | tail -n 5)"
}

# The address's "down,up" bytes as bwctl usage reads them from the disk.
usage_on_disk() {
	$BWCTL usage --csv --db $BWD_DB | awk -F, '$1 == "10.1.0.6" { print $3 "," $4 }'
}

power_cut_before() {
	mount_disk
	# Writeback held off: what reaches the disk before the cut is only what
	# the daemon made durable itself, whenever the kernel would have
	# written the rest.
	echo 0 >/proc/sys/vm/dirty_writeback_centisecs
	echo 360000 >/proc/sys/vm/dirty_expire_centisecs
	BWD_STATE=$DISK/state
	BWD_DB=$BWD_STATE/usage.db
	bwd_config "$BWD_STATE"
	: >/tmp/bwd.log
	start_bwd
	wait_log " running: "
	# Three intervals of traffic, each waited for until bwctl usage shows it.
	for n in 1 2 3; do
		pings lan6 1372 2
		wait_usage $((2 * n * $(ipv4_len 1372)))
	done
	shown=$(usage_on_disk)
	ok "bwctl usage shows $shown before the cut"
	echo "usage before the cut: $shown"
	echo "POWER CUT"
	# The console's last lines out before the reset; the daemon goes on
	# committing the same usage meanwhile.
	sleep 1
	echo b >/proc/sysrq-trigger
	sleep 10
	fail "the machine did not reset"
}

power_cut_after() {
	mount_disk
	BWD_DB=$DISK/state/usage.db
	want=$(sed -n 's/.*bw\.usage=\([0-9,]*\).*/\1/p' /proc/cmdline)
	[ -n "$want" ] || fail "the harness gave no usage to compare"
	expect_eq "the usage shown before the power cut survives it" "$(usage_on_disk)" "$want"
	umount $DISK || fail "umount"
	finish
	echo "VM TEST PASSED"
	poweroff -f
	exit 0
}
