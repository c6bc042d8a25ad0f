#!/bin/sh
# The first init of a guest whose tree is on its virtio disk (run-mips's
# many-clients check): loads the disk's modules from the initramfs, mounts
# the disk and hands over to the disk's /init.  Programs and the database
# then live on a disk, as on a router's flash, and not in RAM: only what
# runs is paged in.
bb=/bin/busybox
$bb mount -t proc proc /proc
$bb mount -t devtmpfs devtmpfs /dev
for m in $($bb cat /modules/disk/order); do
	$bb insmod /modules/disk/$m.ko || echo "VM TEST FAILED: insmod $m"
done
$bb mount -t ext4 /dev/vda /newroot || {
	echo "VM TEST FAILED: mounting the disk: $($bb dmesg | $bb tail -n 5)"
	$bb poweroff -f
}
$bb umount /dev
$bb umount /proc
exec $bb switch_root /newroot /init
