# Shared by the VM test harnesses (run for x86_64, run-mips for 32-bit
# little-endian MIPS): building the module from a copy of the sources,
# filling and packing the initramfs, booting qemu and reading the verdict.
# Sourced, not run; the harness sets `repo`, `here` and `work` first.

log() { echo "vm: $*" >&2; }
die() { log "$*"; exit 1; }

# The newest installed Debian amd64 kernel that has its headers.
newest_kernel() {
	local v
	for v in $(ls /boot/vmlinuz-*-amd64 2>/dev/null | sed 's|/boot/vmlinuz-||' | sort -rV); do
		if [ -e "/lib/modules/$v/build/Makefile" ] || [ -e "/usr/src/linux-headers-$v/Makefile" ]; then
			echo "$v"
			return
		fi
	done
}

# A bwctl built for this machine in $build or a build directory of $repo; a
# sanitizer build would drag its runtime into the guest.
find_bwctl() {
	local dir c
	for dir in "$build" "$repo"/build*; do
		for c in "$dir/tools/bwctl/bwctl" "$dir/tools/bwctl"; do
			[ -f "$c" ] && [ -x "$c" ] || continue
			ldd "$c" 2>/dev/null | grep -qE 'lib(asan|tsan|ubsan)' && continue
			echo "$c"
			return
		done
	done
}

# Builds bandwidth.ko from the module's sources (scripts/module-sources)
# copied to $work/src (or the directory MODULE_SRC names), so that the
# checkout stays free of Kbuild's output; MODULE_PATCH=<file> is applied to
# the copy (patch -p1).  Extra arguments go to make (ARCH=...,
# CROSS_COMPILE=...).  Sets `ko`.
build_module() {
	local kdir=$1 src=${MODULE_SRC:-$work/src}
	shift
	rm -rf "$src"
	"$repo/scripts/module-sources" "$src"
	if [ -n "${MODULE_PATCH:-}" ]; then
		log "patching the module's sources with $MODULE_PATCH"
		patch -s -d "$src" -p1 <"$MODULE_PATCH" || die "$MODULE_PATCH does not apply"
	fi
	make -s -C "$src/module/linux" KDIR="$kdir" -j"$(nproc)" "$@" >"$src.build.log" 2>&1 ||
		{ cat "$src.build.log"; die "module build failed"; }
	ko=$src/module/linux/bandwidth.ko
	[ -f "$ko" ] || die "no bandwidth.ko after the build"
}

# Builds bandwidth.ko as the bandwidth-dkms package has it built: DKMS with
# the package's dkms.conf on the same sources, in a DKMS tree of its own
# under $work (and a signing key of its own), so that nothing of the
# machine's DKMS is touched.  Sets `ko`, uncompressed.
build_module_dkms() {
	local kver=$1 kdir=$2 version built
	version=$(cat "$repo/VERSION")
	rm -rf "$work/dkms"
	mkdir -p "$work/dkms/tree"
	"$repo/scripts/module-sources" "$work/dkms/src/bandwidth-$version"
	mok_signing_key=$work/dkms/mok.key mok_certificate=$work/dkms/mok.pub \
		dkms build -m bandwidth -v "$version" -k "$kver" --kernelsourcedir "$kdir" \
		--sourcetree "$work/dkms/src" --dkmstree "$work/dkms/tree" -j "$(nproc)" \
		>"$work/build.log" 2>&1 || { cat "$work/build.log"; die "dkms build failed"; }
	built=$(find "$work/dkms/tree/bandwidth/$version/$kver" -path '*/module/bandwidth.ko*' | head -n1)
	[ -n "$built" ] || die "no bandwidth.ko in the DKMS tree after the build"
	ko=$work/bandwidth.ko
	case "$built" in
	*.ko) cp "$built" "$ko" ;;
	*.ko.xz) xz -dc "$built" >"$ko" ;;
	*.ko.zst) zstd -qdc "$built" >"$ko" ;;
	*) die "unknown module compression: $built" ;;
	esac
}

# The initramfs tree: `root`.
init_root() {
	root=$work/root
	rm -rf "$root"
	mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,lib,lib64,proc,sys,dev,run,tmp,etc,modules}
	mkdir -p "$root/var" && ln -s ../run "$root/var/run"
}

# Finds a shared library by its soname in the directories of LIB_DIRS.
find_library() {
	local name=$1 dir
	for dir in $LIB_DIRS; do
		if [ -e "$dir/$name" ]; then
			readlink -f "$dir/$name"
			return
		fi
	done
	return 1
}

# Copies a library named by its soname, and what it needs, to /lib.
copy_library() {
	local name=$1 path
	[ -e "$root/lib/$name" ] && return
	path=$(find_library "$name") || die "library $name not found in $LIB_DIRS"
	install -D -m 0755 "$path" "$root/lib/$name"
	copy_needed "$path"
}

# The DT_NEEDED entries of an ELF file of any architecture, copied to /lib.
copy_needed() {
	local lib
	for lib in $(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
		copy_library "$lib"
	done
}

# Copies a dynamically linked program and its libraries.  With LIB_DIRS set
# (a foreign architecture) the libraries are looked up there by their
# sonames and land in /lib; otherwise ldd names them, paths kept.
copy_program() {
	local src=$1 dst=$2 lib
	install -D -m 0755 "$src" "$root$dst"
	if [ -n "${LIB_DIRS:-}" ]; then
		copy_needed "$src"
		return
	fi
	for lib in $(ldd "$src" 2>/dev/null | grep -o '/[^ ]*' | sort -u); do
		[ -e "$root$lib" ] || install -D -m 0755 "$(readlink -f "$lib")" "$root$lib"
	done
}

# Copies a kernel module, uncompressed, into /modules.  It must need no
# other module but those named in the second argument (space-separated),
# which the guest loads first.
copy_kernel_module() {
	local src=$1 first=" ${2:-} " name dep
	name=$(basename "${src%.xz}")
	name=${name%.zst}
	case "$src" in
	*.ko) cp "$src" "$root/modules/$name" ;;
	*.ko.xz) xz -dc "$src" >"$root/modules/$name" ;;
	*.ko.zst) zstd -qdc "$src" >"$root/modules/$name" ;;
	*) die "unknown module compression: $src" ;;
	esac
	for dep in $(modinfo -F depends "$root/modules/$name" | tr ',' ' '); do
		case "$first" in
		*" $dep "*) ;;
		*) die "$name needs $dep, not packed" ;;
		esac
	done
}

# copy_module_set SET KERNEL_DIR NAMES...: kernel modules with what they
# need, in load order, decompressed into /modules/SET, their names in
# /modules/SET/order.  Those the kernel has built in are left out.  Fails,
# leaving no set, when one is missing.
copy_module_set() {
	local set=$1 dir=$2 name path
	shift 2
	mkdir -p "$root/modules/$set"
	: >"$root/modules/$set/order"
	for name in "$@"; do
		grep -q "/$name.ko\$" "$dir/modules.builtin" 2>/dev/null && continue
		path=$(find "$dir/kernel" -name "$name.ko" -o -name "$name.ko.xz" -o -name "$name.ko.zst" | head -n1)
		if [ -z "$path" ]; then
			log "no $name module for the guest"
			rm -rf "$root/modules/$set"
			return 1
		fi
		case "$path" in
		*.ko) cp "$path" "$root/modules/$set/$name.ko" ;;
		*.ko.xz) xz -dc "$path" >"$root/modules/$set/$name.ko" ;;
		*.ko.zst) zstd -qdc "$path" >"$root/modules/$set/$name.ko" ;;
		esac
		echo "$name" >>"$root/modules/$set/order"
	done
}

# The modules the daemon's nftables table needs, in /modules/nft.  Without
# one of them the guest skips the enforcement steps.
copy_nft_modules() { # the kernel's /lib/modules/VERSION
	copy_module_set nft "$1" crc32c_generic libcrc32c nfnetlink nf_tables nft_limit nft_objref ||
		log "SKIP: the enforcement steps will be skipped"
}

# Flow offloading, in /modules/offload, loaded after those: conntrack with
# its netlink interface, nftables' ct expression, the flowtable and its
# `flow add` statement.  Without one of them the guest skips the offloading
# steps.
copy_offload_modules() { # the kernel's /lib/modules/VERSION
	copy_module_set offload "$1" nf_defrag_ipv4 nf_defrag_ipv6 nf_conntrack nf_conntrack_netlink nft_ct \
		nf_flow_table nf_flow_table_inet nft_flow_offload || log "SKIP: the offloading steps will be skipped"
}

# For tests/vm/cost: conntrack in /modules/conntrack and the nft files that
# weigh offloading's slow path (guest-cost.sh); a kernel without conntrack
# modules leaves that out.
cost_offload_files() { # the kernel's /lib/modules/VERSION
	copy_module_set conntrack "$1" nf_defrag_ipv4 nf_defrag_ipv6 nf_conntrack nft_ct ||
		log "no conntrack for the guest: offloading's slow path is not weighed"
	install -m 0644 "$here/cost-offload.nft" "$root/etc/bw-cost-offload.nft"
	install -m 0644 "$here/cost-conntrack.nft" "$root/etc/bw-cost-conntrack.nft"
}

# A virtio disk with ext4 on it, in /modules/disk, for the power cut.
copy_disk_modules() { # the kernel's /lib/modules/VERSION
	copy_module_set disk "$1" virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci \
		virtio_blk crc16 mbcache jbd2 crc32c_generic ext4
}

# Installs bandwidth.ko into the image as DKMS installs it, under
# /lib/modules/KVER/updates/dkms, with the module index (modules.dep,
# modules.alias) that modprobe reads, made by depmod from the kernel's own
# list of built-in modules.
install_module() {
	local ko=$1 kver=$2 dir=$root/lib/modules/$2 f
	install -D -m 0644 "$ko" "$dir/updates/dkms/bandwidth.ko"
	for f in modules.builtin modules.builtin.modinfo; do
		[ -e "/lib/modules/$kver/$f" ] && cp "/lib/modules/$kver/$f" "$dir/"
	done
	: >"$dir/modules.order"
	depmod -b "$root" "$kver" || die "depmod -b $root $kver"
	grep -q '^alias net-pf-16-proto-16-family-bandwidth bandwidth$' "$dir/modules.alias" ||
		die "modules.alias lacks the family's alias"
}

# Packs the tree with guest-test.sh (or the script given) as init.
# GUEST_ENV lines go to /etc/vm-test.env, which the guest reads.
pack_root() {
	install -m 0755 "${1:-$here/guest-test.sh}" "$root/init"
	install -m 0644 "$here/guest-bwd.sh" "$root/guest-bwd.sh"
	install -m 0644 "$here/guest-notify.sh" "$root/guest-notify.sh"
	install -m 0644 "$here/guest-enforce.sh" "$root/guest-enforce.sh"
	install -m 0644 "$here/guest-offload.sh" "$root/guest-offload.sh"
	install -m 0644 "$here/guest-wire.sh" "$root/guest-wire.sh"
	install -m 0644 "$here/guest-power-cut.sh" "$root/guest-power-cut.sh"
	install -m 0644 "$here/guest-networks.sh" "$root/guest-networks.sh"
	printf '%s\n' ${GUEST_ENV:-} >"$root/etc/vm-test.env"
	(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz"
}

# Boots: boot_and_check TIMEOUT QEMU ARGS...  The console goes to
# $work/console.log (CONSOLE=<name> names another file in $work); fails on a
# timeout, a kernel problem on the console, or a missing line VERDICT
# (default "VM TEST PASSED").  qemu is killed when the time is up.
# BOOT_RETRIES=N starts a guest again, up to N times, whose kernel reports
# an RCU stall before it runs /init: the emulated SMP malta can lose a
# secondary CPU's timer at its bring-up when the host's cores are
# oversubscribed, which is no fault of what the guest tests.  With
# RETRY_ON=<pattern> it also boots again, within the same BOOT_RETRIES, a
# guest that did not pass and whose console shows that pattern (the
# earlier console is kept as <console>.N).
boot_problems='BUG:|Oops|WARNING:|Call Trace|Kernel panic|general protection fault|VM TEST FAILED'
boot_and_check() {
	local timeout_s=$1 console=$work/${CONSOLE:-console}.log verdict=${VERDICT:-VM TEST PASSED} qemu_rc problems started
	local pid attempt=0 stalled
	shift
	while :; do
		log "booting (timeout ${timeout_s}s)"
		started=$SECONDS
		stalled=
		set +e
		timeout --kill-after=10 "$timeout_s" "$@" </dev/null >"$console" 2>&1 &
		pid=$!
		while [ "$attempt" -lt "${BOOT_RETRIES:-0}" ] && kill -0 $pid 2>/dev/null &&
			! grep -q 'Run /init' "$console"; do
			if grep -q 'rcu: INFO: .*stall' "$console"; then
				stalled=1
				kill $pid
				break
			fi
			sleep 1
		done
		wait $pid
		qemu_rc=$?
		set -e
		if [ -z "$stalled" ]; then
			[ -n "${RETRY_ON:-}" ] && [ "$attempt" -lt "${BOOT_RETRIES:-0}" ] &&
				grep -q "$RETRY_ON" "$console" || break
			tr -d '\r' <"$console" >"$console.txt"
			grep -qxF "$verdict" "$console.txt" && ! grep -qE "$boot_problems" "$console.txt" && break
			attempt=$((attempt + 1))
			log "$(grep -m1 "$RETRY_ON" "$console" | tr -d '\r'); booting again ($attempt of ${BOOT_RETRIES})"
			grep -q 'invoked oom-killer' "$console.txt" && log "the largest unreclaimable slab then: $(
				awk '/Unreclaimable slab info/ { f = 1; next } f && $(NF-1) ~ /KB$/ { print $(NF-1) + 0, $(NF-2) }' "$console.txt" |
				sort -n | tail -n 1 | awk '{ print $2, $1 " KB" }')"
			cp "$console" "$console.$attempt"
			continue
		fi
		attempt=$((attempt + 1))
		log "the guest's kernel stalled before /init; booting again ($attempt of ${BOOT_RETRIES})"
	done
	log "qemu ran $((SECONDS - started))s"
	tr -d '\r' <"$console" >"$console.txt"

	problems=$(grep -E "$boot_problems" "$console.txt" || true)
	if [ "$qemu_rc" -eq 124 ] || [ "$qemu_rc" -eq 137 ]; then
		cat "$console.txt"
		die "timeout after ${timeout_s}s"
	fi
	if [ -n "$problems" ] || ! grep -qxF "$verdict" "$console.txt"; then
		cat "$console.txt"
		die "FAILED${problems:+: $problems}"
	fi
	grep '^SKIP' "$console.txt" >&2 || true
	log "passed ($(grep -c '^ok ' "$console.txt") checks)"
}
