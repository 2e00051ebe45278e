#!/usr/bin/env bash
# The Debian roots that give the interpreters this machine lacks, each made
# once with `debootstrap --variant=minbase` from the mirror that the
# machine's own apt sources name (its packages then with apt), and commands
# run in them.  Needs root (debootstrap, chroot, mounts, binfmt_misc).  The
# noxfile's sessions reach the roots' interpreters through `exec`.
#
#   bash scripts/roots.sh setup ROOT...            make the roots, or complete them
#   bash scripts/roots.sh exec ROOT [--] CMD...    CMD in the root, in the checkout
#   bash scripts/roots.sh shell ROOT               an interactive shell there
#   bash scripts/roots.sh remove ROOT...           delete the roots
#
# ROOT is `unstable`, Debian unstable on the machine's own architecture with
# the CPython versions of UNSTABLE_MINORS (their -dev, -venv and -dbg
# packages), g++ and clang; or `arm64:3.X`, the Debian release of
# ARM64_PYTHONS that ships that python3.X (with its -dev and -venv packages
# and g++), run under qemu-user-static.  These two lines are where the
# roots' versions are written (the noxfile reads them here):
UNSTABLE_MINORS="3.14 3.15"
ARM64_PYTHONS="3.9:bullseye 3.11:bookworm 3.13:trixie 3.14:sid 3.15:sid"
#
# The roots are kept in ROOTS_CACHE (default /var/cache/orvane-roots),
# outside any checkout, each in a folder keyed on what it holds, so that
# every clone on the machine uses the ones made once and a change of
# versions makes a new root.  Nothing of a checkout is kept in a root: the
# checkout is mounted in it at its own path, and what a command makes there
# (its virtual environments, in the checkout's .venvs/) goes with the
# checkout.  `exec` starts in the current directory when that is inside the
# checkout, else at its top.
#
# Every command runs in a mount namespace of its own, with the root's /proc,
# /dev/shm and terminals and the checkout mounted there; they go when the
# namespace goes, with its last process, so nothing stays mounted after any
# exit, and several commands may run at once.  A root of another
# architecture runs under qemu-user-static through binfmt_misc: the
# namespace mounts binfmt_misc where it is not mounted and registers the
# first line of /usr/lib/binfmt.d/qemu-<cpu>.conf (its F flag opens the
# emulator once, so the root needs no copy of it).  Since Linux 6.7 a
# registration lives as long as a mount of binfmt_misc does; an older
# kernel keeps it for the rest of the machine's run.
#
# Environment: ROOTS_CACHE, ROOTS_MIRROR (the Debian mirror to use instead
# of the one in the machine's apt sources).
set -euo pipefail

roots_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/roots.sh
checkout=$(cd "$(dirname "$roots_lib")/.." && pwd)
ROOTS_CACHE=${ROOTS_CACHE:-/var/cache/orvane-roots}

usage() {
    sed -n '/^#   bash scripts/p' "$roots_lib" | sed 's/^#   //' >&2
    exit 2
}

# apt_install PACKAGE...: Debian packages for the machine itself, quietly,
# each apt command under a lock of ours (apt-get update does not wait for
# another's lock of the package lists) and tried again a few times.
apt_install() {
    (
        exec 8>"${TMPDIR:-/tmp}/orvane-apt.lock"
        flock 8
        for try in 1 2 3 4; do
            apt-get -o DPkg::Lock::Timeout=600 update -qq &&
                DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 \
                    install -y -qq "$@" >/dev/null && exit 0
            [ "$try" -eq 4 ] || { echo "(apt-get failed, trying again in 10 s)" >&2; sleep 10; }
        done
        exit 1
    )
}

# resolve ROOT: sets target (its folder), suite, arch and packages.
resolve() {
    local minor entry
    case $1 in
        unstable)
            arch=$(dpkg --print-architecture) suite=sid packages=()
            for minor in $UNSTABLE_MINORS; do
                packages+=("python$minor" "python$minor-dev" "python$minor-venv" "python$minor-dbg")
            done
            packages+=(g++ clang ca-certificates)
            target=$ROOTS_CACHE/unstable-$(printf '%s\n' sid "$arch" "${packages[@]}" |
                sha256sum | cut -c1-12)
            ;;
        arm64:3.*)
            minor=${1#arm64:} arch=arm64 suite=''
            for entry in $ARM64_PYTHONS; do
                [ "${entry%%:*}" != "$minor" ] || suite=${entry#*:}
            done
            if [ -z "$suite" ]; then
                echo "${0##*/}: no ARM64 interpreter $minor here (ARM64_PYTHONS: $ARM64_PYTHONS)" >&2
                exit 2
            fi
            # One root per release: a root made for one of its interpreters
            # gets another when that one is asked for.
            packages=("python$minor" "python$minor-dev" "python$minor-venv" g++ ca-certificates)
            target=$ROOTS_CACHE/arm64-$(printf '%s\n' "$ARM64_PYTHONS" | sha256sum | cut -c1-12)/$suite
            ;;
        *) usage ;;
    esac
}

need_root() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "${0##*/}: needs root (debootstrap, chroot and mounts)" >&2
        exit 1
    fi
}

# host_mirror: the first Debian mirror in the machine's apt sources: the URI
# of a "deb" entry whose suite is the machine's own release (or, failing
# that, of the first "deb" entry that is not a security archive).
host_mirror() {
    local codename
    codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
    local files=()
    shopt -s nullglob
    files=(/etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list)
    shopt -u nullglob
    [ ! -f /etc/apt/sources.list ] || files+=(/etc/apt/sources.list)
    [ "${#files[@]}" -ne 0 ] || return 1
    awk -v codename="$codename" '
        function entry(types, uri, suites,    n, i, s) {
            if (types !~ /(^| )deb( |$)/ || uri == "") return
            n = split(suites, s, " ")
            for (i = 1; i <= n; i++) {
                if (s[i] == codename && own == "") own = uri
                if (s[i] !~ /security/ && other == "") other = uri
            }
        }
        function flush() {
            if (enabled) entry(types, uris, suites)
            types = uris = suites = ""; enabled = 1
        }
        FILENAME ~ /\.sources$/ {
            if (FNR == 1) flush()
            if ($0 ~ /^[ \t]*$/) { flush(); next }
            if ($0 ~ /^[ \t]*#/) next
            key = tolower($1); sub(/:$/, "", key)
            $1 = ""; sub(/^ +/, "")
            if (key == "types") types = $0
            else if (key == "uris") { split($0, u, " "); uris = u[1] }
            else if (key == "suites") suites = $0
            else if (key == "enabled" && tolower($0) == "no") enabled = 0
            next
        }
        FILENAME !~ /\.sources$/ {
            if (FNR == 1) flush()
            if ($1 != "deb") next
            i = 2
            if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
            entry("deb", $i, $(i + 1))
        }
        END {
            flush()
            if (own != "") print own; else if (other != "") print other
        }' "${files[@]}" | sed 's:/*$::'
}

# foreign ARCH: ARCH (a Debian architecture) is not the machine's own.
foreign() {
    [ "$1" != "$(dpkg --print-architecture)" ]
}

# qemu_cpu ARCH: the CPU name of qemu-user-static's binfmt entry for ARCH.
qemu_cpu() {
    case $1 in
        arm64) echo aarch64 ;;
        amd64) echo x86_64 ;;
        *) echo "$1" ;;
    esac
}

# qemu_has_pauth_impdef: whether qemu-aarch64-static has the CPU property
# pauth-impdef (qemu 6.0 and later).
qemu_has_pauth_impdef() {
    local version
    version=$(qemu-aarch64-static --version 2>/dev/null | sed -n '1s/.* version \([0-9]*\)\..*/\1/p')
    [ "${version:-0}" -ge 6 ]
}

# root_namespace ARCH TARGET CHECKOUT CMD...: CMD (a command) in a mount
# namespace of its own, under emulation where ARCH is foreign, with the
# root's mounts and the checkout in TARGET unless TARGET is empty.
root_namespace() {
    unshare --mount --propagation private bash "$roots_lib" __namespace "$@"
}

# root_run TARGET ARCH CHECKOUT DIR CMD...: CMD in the root TARGET, started
# in DIR (a path inside).
root_run() {
    local target=$1 arch=$2 checkout=$3 dir=$4
    shift 4
    local unset=()
    # pip's local package folders of the machine, if it names any, are not
    # in the root.
    if [ -n "${PIP_FIND_LINKS:-}" ] && [ ! -e "$target${PIP_FIND_LINKS#file://}" ]; then
        unset=(-u PIP_FIND_LINKS)
    fi
    root_namespace "$arch" "$target" "$checkout" \
        chroot "$target" /usr/bin/env "${unset[@]}" -C "$dir" HOME=/root \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# root_missing TARGET ARCH PACKAGE...: those of the packages that the root
# lacks.  One dpkg-query, in the root's namespace: a root of another
# architecture runs only where the namespace has registered its emulator.
root_missing() {
    local target=$1 arch=$2 p installed
    shift 2
    installed=$(root_run "$target" "$arch" "" / dpkg-query -W -f='${Package} ${Status}\n' "$@" \
        2>/dev/null | awk '$2 == "install" && $3 == "ok" && $4 == "installed" { print $1 }') || true
    for p in "$@"; do
        grep -qxF -- "$p" <<<"$installed" || echo "$p"
    done
}

# root_setup TARGET SUITE ARCH PACKAGE...: makes the root (debootstrap
# --variant=minbase, with the packages), or completes one that an
# interrupted run left; once it is whole, only refreshes the files copied
# from the machine.  Roots may be set up at once, each under its own lock.
root_setup() {
    local target=$1 suite=$2 arch=$3
    shift 3
    need_root
    mkdir -p "$(dirname "$target")"
    (
        exec 9>"$target.lock"
        flock 9
        if foreign "$arch" && [ ! -e "/usr/lib/binfmt.d/qemu-$(qemu_cpu "$arch").conf" ]; then
            echo "== installing qemu-user-static and binfmt-support"
            apt_install qemu-user-static binfmt-support
        fi
        if [ ! -e "$target/.debootstrap-done" ]; then
            command -v debootstrap >/dev/null 2>&1 || {
                echo "== installing debootstrap"
                apt_install debootstrap
            }
            local mirror=${ROOTS_MIRROR:-}
            [ -n "$mirror" ] || mirror=$(host_mirror) || true
            if [ -z "$mirror" ]; then
                echo "${0##*/}: no Debian mirror in /etc/apt/sources.list.d/ or" \
                     "/etc/apt/sources.list; set ROOTS_MIRROR" >&2
                exit 1
            fi
            echo "== debootstrap --arch=$arch --variant=minbase $suite $target" \
                 "(mirror from the apt sources)"
            rm -rf "$target"
            # The packages come after, from apt, which resolves their
            # dependencies where debootstrap's --include does not (bullseye's
            # python3.9-venv).  In a namespace of its own: the mounts that
            # debootstrap makes in the root go with it, even when it is killed.
            root_namespace "$arch" "" "" debootstrap --arch="$arch" --variant=minbase \
                "$suite" "$target" "$mirror" \
                >"$target.debootstrap.log" 2>&1 || {
                tail -n 30 "$target.debootstrap.log" >&2
                echo "${0##*/}: debootstrap failed (log: $target.debootstrap.log)" >&2
                exit 1
            }
            touch "$target/.debootstrap-done"
        fi
        # Folders that earlier versions of these scripts kept in a root for
        # each clone, left a day unused.
        find "$target/var/tmp" -maxdepth 1 -name 'orvane-*' -mtime +1 \
            -exec rm -rf --one-file-system {} + 2>/dev/null || true
        # The machine's name service and certificate authorities, so that pip
        # in the root reaches the package index as it does outside.  A
        # minbase root has no /etc/hosts, where "localhost" is found: without
        # one the name goes to the machine's DNS server, which need not know
        # it.
        cp -L /etc/resolv.conf "$target/etc/resolv.conf"
        if [ ! -s "$target/etc/hosts" ]; then
            if [ -s /etc/hosts ]; then
                cp -L /etc/hosts "$target/etc/hosts"
            else
                printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' \
                    >"$target/etc/hosts"
            fi
        fi
        mkdir -p "$target/etc/ssl/certs"
        cp -L /etc/ssl/certs/ca-certificates.crt "$target/etc/ssl/certs/ca-certificates.crt"
        local missing
        missing=$(root_missing "$target" "$arch" "$@")
        if [ -n "$missing" ]; then
            echo "== installing in $target:" $missing
            # The mirror may be a snapshot, whose unstable and testing
            # Release files are past their week of validity.
            root_run "$target" "$arch" "" / env DEBIAN_FRONTEND=noninteractive \
                apt-get -o DPkg::Lock::Timeout=600 -o Acquire::Check-Valid-Until=false \
                update -qq
            # shellcheck disable=SC2086
            root_run "$target" "$arch" "" / env DEBIAN_FRONTEND=noninteractive \
                apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
                $missing >/dev/null
        fi
        # The root's copy of the CA bundle is the machine's, not the one that
        # ca-certificates regenerates.
        cp -L /etc/ssl/certs/ca-certificates.crt "$target/etc/ssl/certs/ca-certificates.crt"
    )
}

# The part of root_namespace that runs in the new namespace.
root_namespace_inside() {
    local arch=$1 target=$2 checkout=$3
    shift 3
    mounted=()
    cleanup() {
        local i
        for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
            umount -l "${mounted[$i]}" 2>/dev/null || true
        done
    }
    trap cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    if foreign "$arch"; then
        local misc=/proc/sys/fs/binfmt_misc conf entry
        conf=/usr/lib/binfmt.d/qemu-$(qemu_cpu "$arch").conf
        if ! mountpoint -q "$misc"; then
            mount -t binfmt_misc binfmt_misc "$misc"
            mounted+=("$misc")
        fi
        # The emulator's default CPU ("max") authenticates pointers with
        # QARMA5, which qemu computes in software at every signed call and
        # return: Debian's newer arm64 packages sign them all (bullseye's do
        # not), and their Python ran some twenty times slower for it.  The
        # same CPU with qemu's own cheaper hash (qemu 6.0 and later) still
        # signs and checks every pointer.
        if [ "$arch" = arm64 ] && [ -z "${QEMU_CPU:-}" ] && qemu_has_pauth_impdef; then
            export QEMU_CPU=max,pauth-impdef=on
        fi
        entry=$(head -n 1 "$conf")
        entry=${entry#:}
        entry=$misc/${entry%%:*}
        # Another namespace may register it at the same moment.
        [ -e "$entry" ] || head -n 1 "$conf" >"$misc/register" 2>/dev/null || [ -e "$entry" ] || {
            echo "${0##*/}: cannot register $conf with binfmt_misc" >&2
            exit 1
        }
    fi
    if [ -n "$target" ]; then
        mount -t proc proc "$target/proc"
        mounted+=("$target/proc")
        if [ -n "$checkout" ]; then
            mkdir -p "$target$checkout"
            mount --bind "$checkout" "$target$checkout"
            mounted+=("$target$checkout")
        fi
        if [ ! -e "$target/dev/shm" ] || ! mountpoint -q "$target/dev/shm"; then
            mkdir -p "$target/dev/shm"
            mount -t tmpfs -o mode=1777 shm "$target/dev/shm"
            mounted+=("$target/dev/shm")
        fi
        # Terminals, for the tests that run a command on one: a devpts
        # instance of the namespace's own, and /dev/ptmx opening it.
        mkdir -p "$target/dev/pts"
        if mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$target/dev/pts"; then
            mounted+=("$target/dev/pts")
            touch "$target/dev/ptmx"
            mount --bind "$target/dev/pts/ptmx" "$target/dev/ptmx"
            mounted+=("$target/dev/ptmx")
        fi
    fi
    local status=0
    "$@" || status=$?
    return $status
}


start_dir() {
    case $PWD/ in
        "$checkout"/*) echo "$PWD" ;;
        *) echo "$checkout" ;;
    esac
}

command=${1:-}
[ "$#" -eq 0 ] || shift
case $command in
    setup)
        [ "$#" -ne 0 ] || usage
        for name in "$@"; do
            resolve "$name"
            root_setup "$target" "$suite" "$arch" "${packages[@]}"
            echo "root ready: $target"
        done
        ;;
    exec | shell)
        [ "$#" -ne 0 ] || usage
        resolve "$1"
        shift
        [ "${1:-}" != -- ] || shift
        if [ "$command" = shell ]; then set -- bash -i; fi
        [ "$#" -ne 0 ] || usage
        root_setup "$target" "$suite" "$arch" "${packages[@]}" >&2
        root_run "$target" "$arch" "$checkout" "$(start_dir)" "$@"
        ;;
    remove)
        need_root
        [ "$#" -ne 0 ] || usage
        for name in "$@"; do
            resolve "$name"
            (
                exec 9>"$target.lock"
                flock 9
                rm -rf --one-file-system "$target" "$target.debootstrap.log"
            )
        done
        ;;
    __namespace)
        root_namespace_inside "$@"
        ;;
    *)
        usage
        ;;
esac
