# Shared by the MIPS VM test harnesses (run-mips on Debian's malta kernel,
# run-mips-smp on the 4-CPU kit kernel): the cross toolchain, the guest's
# Debian user space in a sysroot, the checks of a cross-built bandwidth.ko,
# bwctl, bwd and the probes cross-built, and the initramfs's programs.
# Sourced after lib.sh; the harness sets `repo`, `here`, `build`, `work`,
# `cross` and `cache` (where the packages are kept) first.

# ---- host tools --------------------------------------------------------------

apt_updated=
apt_update() {
	[ -n "$apt_updated" ] && return
	[ "$(id -u)" -eq 0 ] || die "need root for apt-get"
	DEBIAN_FRONTEND=noninteractive apt-get update -qq
	apt_updated=1
}

mips_host_tools() {
	local missing=()
	command -v $cross-gcc >/dev/null || missing+=(gcc-$cross)
	command -v $cross-g++ >/dev/null || missing+=(g++-$cross)
	command -v qemu-system-mipsel >/dev/null || missing+=(qemu-system-mips)
	command -v modinfo >/dev/null || missing+=(kmod)
	command -v cpio >/dev/null || missing+=(cpio)
	command -v readelf >/dev/null || missing+=(binutils)
	command -v xz >/dev/null || missing+=(xz-utils)
	command -v patch >/dev/null || missing+=(patch)
	[ -x /usr/sbin/mkfs.ext4 ] || [ -x /sbin/mkfs.ext4 ] || missing+=(e2fsprogs)
	[ -d /usr/lib/linux-kbuild-6.1/scripts ] || missing+=(linux-kbuild-6.1)
	if [ ${#missing[@]} -gt 0 ]; then
		log "installing ${missing[*]}"
		apt_update
		DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
	fi
}

# Adds mipsel to dpkg's architectures once.
mips_foreign_arch() {
	dpkg --print-foreign-architectures | grep -qx mipsel && return
	[ "$(id -u)" -eq 0 ] || die "need root for dpkg --add-architecture mipsel"
	dpkg --add-architecture mipsel
	apt_updated=
}

# ---- the guest's packages ----------------------------------------------------

# iproute2's ip for namespaces and veth, util-linux's setpriv for uid and
# capability changes; the C library comes from the cross toolchain.
mips_packages=(
	busybox-static:mipsel libmnl-dev:mipsel libmnl0:mipsel libsqlite3-dev:mipsel libsqlite3-0:mipsel
	iproute2:mipsel libbpf1:mipsel libbsd0:mipsel libmd0:mipsel libcap2:mipsel
	libelf1:mipsel zlib1g:mipsel util-linux:mipsel libcap-ng0:mipsel
	libnftables-dev:mipsel libnftables1:mipsel libnftnl11:mipsel libjansson4:mipsel libgmp10:mipsel
	libxtables12:mipsel nftables:mipsel libedit2:mipsel libtinfo6:mipsel
	libnetfilter-conntrack-dev:mipsel libnetfilter-conntrack3:mipsel libnfnetlink-dev:mipsel libnfnetlink0:mipsel
	libsystemd-dev:mipsel libsystemd0:mipsel libgcrypt20:mipsel libgpg-error0:mipsel liblz4-1:mipsel
	liblzma5:mipsel libzstd1:mipsel
)

# The Debian packages of the guest (mips_packages and those named as
# arguments) downloaded once into $cache/debs and extracted into `sys`,
# $cache/sysroot, so that a second run needs no network.
mips_sysroot() {
	local p name fetch=() deb stamp
	debs=$cache/debs
	sys=$cache/sysroot
	mkdir -p "$debs" "$sys"
	for p in "$@" "${mips_packages[@]}"; do
		name=${p%:mipsel}
		compgen -G "$debs/${name}_*_mipsel.deb" >/dev/null ||
			compgen -G "$debs/${name}_*_all.deb" >/dev/null || fetch+=("$p")
	done
	if [ ${#fetch[@]} -gt 0 ]; then
		log "downloading ${fetch[*]}"
		mips_foreign_arch
		apt-cache show "${fetch[0]}" >/dev/null 2>&1 || apt_update
		(cd "$debs" && apt-get download "${fetch[@]}") >"$cache/download.log" 2>&1 ||
			{ cat "$cache/download.log"; die "apt-get download failed"; }
	fi
	for deb in "$debs"/*.deb; do
		stamp=$sys/.extracted.$(basename "$deb")
		[ -e "$stamp" ] && continue
		dpkg-deb -x "$deb" "$sys"
		touch "$stamp"
	done
}

# ---- the module --------------------------------------------------------------

# Checks a cross-built bandwidth.ko: mips_check_module KO KERNEL_RELEASE KDIR.
mips_check_module() {
	local ko=$1 kver=$2 kdir=$3 undefined
	[ "$(modinfo -F vermagic "$ko" | cut -d' ' -f1)" = "$kver" ] || die "$ko not built for $kver"
	readelf -h "$ko" | grep -q "Class:.*ELF32" && readelf -h "$ko" | grep -q "little endian" &&
		readelf -h "$ko" | grep -q "Machine:.*MIPS" || die "$ko is not a 32-bit little-endian MIPS object"
	# 8-byte atomics are not lock-free here: the compiler's would call
	# libatomic, which the kernel lacks.  The counters must go through the
	# kernel's atomic64 instead.
	undefined=$(readelf -sW "$ko" | awk '$7 == "UND" { print $8 }')
	if echo "$undefined" | grep -E '^__(atomic|sync)_'; then
		die "$ko calls compiler atomics the kernel does not provide"
	fi
	if grep -qx CONFIG_GENERIC_ATOMIC64=y "$kdir/.config"; then
		echo "$undefined" | grep -qx generic_atomic64_add_return ||
			die "$ko does not use the kernel's generic atomic64"
	fi
	log "${ko#"$work"/}: $(modinfo -F vermagic "$ko")"
}

# ---- bwctl and bwd -----------------------------------------------------------

# The sources of tools/CMakeLists.txt's bw_manager, the libraries both
# programs link (bw_text, bw_store, bw_period, bw_names, bw_offload), bwctl
# and bwd, against the sysroot's libmnl, SQLite, libnftables,
# libnetfilter_conntrack and libsystemd, every one shared as the Debian
# packages link them, the C++ library too: what a router's flash holds of
# them is held once, not once per program.  toml++ is header-only and the
# same for every architecture: the host's copy is used through a directory
# that holds it alone.
build_tools() {
	local out=$work/bwctl-build src obj pairs=() libmnl libsqlite assets
	local manager=() bwctl=() bwd=() store=()
	mkdir -p "$out/include/tools"
	ln -sfn /usr/include/toml++ "$out/include/toml++"
	# What CMake's configure_file makes of tools/version.h.in.
	sed "s/@BW_VERSION@/$(head -n1 "$repo/VERSION")/" "$repo/tools/version.h.in" >"$out/include/tools/version.h"
	# The status page's files, built in as tools/CMakeLists.txt does.
	assets=$(printf '%s;' "$repo"/tools/bwd/http/assets/*)
	cmake -DOUTPUT="$out/assets.cpp" -DINPUTS="${assets%;}" -P "$repo/tools/bwd/http/embed.cmake" || return 1
	for src in "$repo"/tools/manager/*.cpp "$repo"/tools/{text,store,period,names,offload}/*.cpp \
		"$repo"/tools/bwctl/*.cpp "$repo"/tools/bwd/*.cpp "$repo"/tools/bwd/enforce/*.cpp \
		"$repo"/tools/bwd/http/*.cpp "$out/assets.cpp"; do
		obj=$out/$(basename "$(dirname "$src")")-$(basename "${src%.cpp}").o
		pairs+=("$src" "$obj")
		case "$src" in
		*/manager/*) manager+=("$obj") ;;
		*/text/* | */store/* | */period/* | */names/* | */offload/*) store+=("$obj") ;;
		*/bwctl/*) bwctl+=("$obj") ;;
		*/bwd/* | */assets.cpp) bwd+=("$obj") ;;
		esac
	done
	printf '%s\n' "${pairs[@]}" | xargs -P "$(nproc)" -n 2 sh -c \
		"$cross-g++ -std=gnu++20 -Os -ffunction-sections -fdata-sections -Wall -Wextra -I'$repo' -I'$sys/usr/include' -I'$sys/usr/include/$cross' -isystem '$out/include' -c -o \"\$1\" \"\$0\"" \
		>"$out/compile.log" 2>&1 || return 1
	# -L and -rpath-link find the sysroot's shared libraries (libsqlite3-dev's
	# static archive beside them is not wanted: two copies of SQLite).
	# Built for size, as a router's firmware is, with unused sections dropped.
	local libs=(-Wl,--gc-sections -L"$sys/usr/lib/$cross" -Wl,-rpath-link,"$sys/usr/lib/$cross:$sys/lib/$cross"
		-lnftables -lnetfilter_conntrack -lnfnetlink -lmnl -lsqlite3)
	$cross-g++ -o "$out/bwctl" "${bwctl[@]}" "${store[@]}" "${manager[@]}" "${libs[@]}" \
		>>"$out/compile.log" 2>&1 || return 1
	$cross-g++ -o "$out/bwd" "${bwd[@]}" "${store[@]}" "${manager[@]}" "${libs[@]}" -lsystemd -lpthread -latomic \
		>>"$out/compile.log" 2>&1
}

# The sonames an ELF file loads, directly or through another, one a line,
# looked up in LIB_DIRS.
needed_closure() {
	local seen=" " queue=("$1") lib path
	while [ ${#queue[@]} -gt 0 ]; do
		for lib in $(readelf -d "${queue[0]}" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
			case "$seen" in *" $lib "*) continue ;; esac
			seen="$seen$lib "
			echo "$lib"
			path=$(find_library "$lib") && queue+=("$path")
		done
		queue=("${queue[@]:1}")
	done
}

# What bwctl and bwd cost a router's flash: stripped, at most
# tools_flash_limit bytes together with the SQLite library they bring, and none of the libraries they load
# (directly or through another) one that a router would not have for
# nftables and C++ alone: no TLS, no compression, no HTTP library.
tools_flash_limit=3000000
mips_check_tools() {
	local f total=0 size needed
	for f in "$@"; do
		$cross-strip -o "$f.stripped" "$f"
		size=$(stat -c %s "$f.stripped")
		total=$((total + size))
		needed=$(LIB_DIRS="$sys/lib/$cross $sys/usr/lib/$cross /usr/$cross/lib" needed_closure "$f")
		log "$(basename "$f"): $size bytes stripped; loads $(echo $needed)"
		if echo "$needed" | grep -E '^lib(ssl|crypto|brotli[a-z]*|z|cpp-httplib|curl|gnutls)\.so'; then
			log "$(basename "$f") loads a library a router would not have for it (above)"
			return 1
		fi
	done
	# SQLite is the one library they bring that the router would not have
	# without them: its flash counts too.
	f=$(LIB_DIRS="$sys/lib/$cross $sys/usr/lib/$cross" find_library libsqlite3.so.0) || { log "no libsqlite3.so.0 in the sysroot"; return 1; }
	$cross-strip -o "$work/libsqlite3.stripped" "$f"
	size=$(stat -c %s "$work/libsqlite3.stripped")
	total=$((total + size))
	log "bwctl and bwd with the SQLite they bring ($size bytes): $total bytes stripped together (at most $tools_flash_limit)"
	[ "$total" -le "$tools_flash_limit" ] || { log "bwctl and bwd take more than $tools_flash_limit bytes"; return 1; }
}

# Sets `bwctl` and `bwd` to mipsel builds: BWCTL=<path> names a bwctl to use
# instead of building one, BWD=<path> a bwd; when they do not build, both
# stay empty (the guest skips the control-channel steps), or the run fails
# with VM_REQUIRE_BWCTL=1.
mips_tools() {
	bwctl=${BWCTL:-}
	bwd=${BWD:-}
	[ -n "$bwctl" ] && return
	if build_tools; then
		bwctl=$work/bwctl-build/bwctl
		[ -n "$bwd" ] || bwd=$work/bwctl-build/bwd
		mips_check_tools "$bwctl" "$bwd" || die "bwctl and bwd do not fit a router's flash (above)"
	else
		grep -m 10 'error' "$work/bwctl-build/compile.log" >&2 || true
		[ "${VM_REQUIRE_BWCTL:-0}" = 1 ] && die "bwctl and bwd do not build for $cross"
		log "SKIP: bwctl and bwd do not build for $cross (log: $work/bwctl-build/compile.log); control-channel steps will be skipped"
	fi
}

# ---- the probes --------------------------------------------------------------

# tests/vm/policy-probe.c against the sysroot's libmnl.
build_policy_probe() {
	local out=$work/probe-build
	mkdir -p "$out"
	$cross-gcc -std=gnu11 -O2 -Wall -Wextra -I"$repo" -I"$sys/usr/include" \
		-o "$out/bw-policy-probe" "$here/policy-probe.c" -L"$sys/usr/lib/$cross" -lmnl \
		>"$out/compile.log" 2>&1
}

# tests/vm/flow-probe.c, the paced flow that measures a throttle.
build_flow_probe() {
	mkdir -p "$work/probe-build"
	$cross-gcc -std=gnu11 -O2 -Wall -Wextra -o "$work/probe-build/bw-flow-probe" "$here/flow-probe.c" \
		>>"$work/probe-build/compile.log" 2>&1
}

# tests/vm/bulk-probe.c, the bulk transfers of the flow offloading steps.
build_bulk_probe() {
	mkdir -p "$work/probe-build"
	$cross-gcc -std=gnu11 -O2 -Wall -Wextra -o "$work/probe-build/bw-bulk-probe" "$here/bulk-probe.c" \
		>>"$work/probe-build/compile.log" 2>&1
}

# ---- the initramfs -----------------------------------------------------------

# The guest's tree (`root`): busybox, ip, setpriv, nft, bwctl and bwd, the
# probes (POLICY_PROBE=<path> names a mipsel policy probe to use instead of
# building one), veth and the nftables and flow offloading modules of the
# kernel whose /lib/modules/RELEASE is given (a kernel without the latter
# skips the offloading steps).
mips_root() {
	local modules=$1 probe=${POLICY_PROBE:-}
	if [ -z "$probe" ]; then
		build_policy_probe || { cat "$work/probe-build/compile.log" >&2; die "policy-probe.c does not build for $cross"; }
		probe=$work/probe-build/bw-policy-probe
	fi
	LIB_DIRS="$sys/lib/$cross $sys/usr/lib/$cross /usr/$cross/lib"
	init_root
	# The applet links are made by the guest: busybox cannot run here.
	install -m 0755 "$sys/bin/busybox" "$root/bin/busybox"
	ln -s busybox "$root/bin/sh"
	copy_program "$sys/bin/ip" /usr/sbin/ip
	copy_program "$sys/usr/bin/setpriv" /usr/bin/setpriv
	if [ -n "$bwctl" ]; then
		log "bwctl: $bwctl"
		copy_program "$bwctl" /usr/bin/bwctl
	fi
	if [ -n "$bwctl" ] && [ -n "$bwd" ]; then
		log "bwd: $bwd"
		copy_program "$bwd" /usr/sbin/bwd
	fi
	log "policy probe: $probe"
	copy_program "$probe" /usr/bin/bw-policy-probe
	if build_flow_probe; then
		copy_program "$work/probe-build/bw-flow-probe" /usr/bin/bw-flow-probe
	else
		log "SKIP: flow-probe.c does not build for $cross; throttling will not be measured"
	fi
	if build_bulk_probe; then
		copy_program "$work/probe-build/bw-bulk-probe" /usr/bin/bw-bulk-probe
	else
		log "SKIP: bulk-probe.c does not build for $cross; flow offloading will not be tested"
	fi
	copy_nft_modules "$modules"
	copy_offload_modules "$modules"
	copy_program "$sys/usr/sbin/nft" /usr/sbin/nft
	copy_kernel_module "$modules/kernel/drivers/net/veth.ko"
}
