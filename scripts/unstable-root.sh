#!/usr/bin/env bash
# A Debian unstable root for the interpreters that the machine lacks: CPython
# 3.14 and 3.15 with their -dev, -venv and -dbg packages, and current g++ and
# clang.  Made once with `debootstrap --variant=minbase sid` from the mirror
# that the machine's own apt sources name, and reused while it exists.
# Needs root (debootstrap, chroot, mounts).
#
#   scripts/unstable-root.sh setup              make the root, or complete it
#   scripts/unstable-root.sh exec [--] CMD...   run CMD in the root, in the checkout
#   scripts/unstable-root.sh shell              an interactive shell there
#   scripts/unstable-root.sh test [--wheels DIR] [pytest arguments...]
#                                               the checks below, in the root
#   scripts/unstable-root.sh remove             delete the root
#
# `test` runs, in parallel where the machine has the cores:
#   - the suite on python3.14 and python3.15 (scripts/test-all.sh; from the
#     wheels in DIR with --wheels, else built from the checkout),
#   - the reference-leak checks on python3.14-dbg and python3.15-dbg
#     (.ci/debug.sh),
#   - a clang build with -Wall -Wextra -Werror and the suite against it.
#
# The checkout is visible in the root at its own path; `exec` starts in the
# current directory when that is inside the checkout, else at its top.
# /proc is mounted for each command and unmounted when it ends, failures
# included; every command has a mount namespace of its own, so that several
# may run at once and nothing stays mounted outside.
#
# Environment: UNSTABLE_ROOT (the root's folder; default .unstable-root/ in
# the checkout), UNSTABLE_MIRROR (the Debian mirror to use instead of the one
# in the machine's apt sources), JOBS (checks run at once by `test`; default
# the number of cores).
set -euo pipefail

checkout=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/common.sh
source "$checkout/scripts/common.sh"
target=${UNSTABLE_ROOT:-$checkout/.unstable-root}
PACKAGES=(python3.14 python3.14-dev python3.14-venv python3.14-dbg
          python3.15 python3.15-dev python3.15-venv python3.15-dbg
          g++ clang ca-certificates)
# Inside the root: virtual environments and reports, apart from the checkout's
# own (whose interpreters live outside).
INSIDE_WORK=/var/tmp/orvane

usage() {
    sed -n '/^#   scripts/p' "$0" | sed 's/^#   //' >&2
    exit 2
}

need_root() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "unstable-root.sh: needs root (debootstrap, chroot and mounts)" >&2
        exit 1
    fi
}

# The first Debian mirror in the machine's apt sources: the URI of a "deb"
# entry whose suite is the machine's own release (or, failing that, of the
# first "deb" entry that is not a security archive).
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

apt_in_root() {
    chroot "$target" env DEBIAN_FRONTEND=noninteractive apt-get "$@"
}

missing_packages() {
    local p
    for p in "${PACKAGES[@]}"; do
        chroot "$target" dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null |
            grep -q '^install ok installed$' || echo "$p"
    done
}

# Makes the root, or completes one that an interrupted run left; once it is
# whole, only refreshes the files copied from the machine.
setup() {
    need_root
    mkdir -p "$(dirname "$target")"
    exec 9>"$target.lock"
    flock 9
    if [ ! -e "$target/.debootstrap-done" ]; then
        if ! command -v debootstrap >/dev/null 2>&1; then
            echo "== installing debootstrap"
            apt-get update -qq
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
        fi
        local mirror=${UNSTABLE_MIRROR:-}
        [ -n "$mirror" ] || mirror=$(host_mirror) || true
        if [ -z "$mirror" ]; then
            echo "unstable-root.sh: no Debian mirror in /etc/apt/sources.list.d/ or" \
                 "/etc/apt/sources.list; set UNSTABLE_MIRROR" >&2
            exit 1
        fi
        echo "== debootstrap --variant=minbase sid $target (mirror from the apt sources)"
        rm -rf "$target"
        local list
        list=$(IFS=,; echo "${PACKAGES[*]}")
        debootstrap --variant=minbase --include="$list" sid "$target" "$mirror" \
            >"$target.debootstrap.log" 2>&1 || {
            tail -n 30 "$target.debootstrap.log" >&2
            echo "unstable-root.sh: debootstrap failed (log: $target.debootstrap.log)" >&2
            exit 1
        }
        touch "$target/.debootstrap-done"
    fi
    # The machine's name service and certificate authorities, so that pip in
    # the root reaches the package index as it does outside.
    cp -L /etc/resolv.conf "$target/etc/resolv.conf"
    mkdir -p "$target/etc/ssl/certs"
    cp -L /etc/ssl/certs/ca-certificates.crt "$target/etc/ssl/certs/ca-certificates.crt"
    local missing
    missing=$(missing_packages)
    if [ -n "$missing" ]; then
        echo "== installing in the root:" $missing
        with_proc apt_in_root update -qq
        # shellcheck disable=SC2086
        with_proc apt_in_root install -y -qq --no-install-recommends $missing >/dev/null
    fi
    # The root's copy of the CA bundle is the machine's, not the one that
    # ca-certificates regenerates.
    cp -L /etc/ssl/certs/ca-certificates.crt "$target/etc/ssl/certs/ca-certificates.crt"
    flock -u 9
}

# with_proc CMD...: runs CMD (a function of this script or a command) in a
# mount namespace of its own, with /proc and the checkout mounted in the root.
with_proc() {
    unshare --mount --propagation private bash "$checkout/scripts/unstable-root.sh" __inside "$@"
}

# The part of with_proc that runs in the new namespace.
inside() {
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
    mount -t proc proc "$target/proc"
    mounted+=("$target/proc")
    mkdir -p "$target$checkout"
    mount --bind "$checkout" "$target$checkout"
    mounted+=("$target$checkout")
    if [ ! -e "$target/dev/shm" ] || ! mountpoint -q "$target/dev/shm"; then
        mkdir -p "$target/dev/shm"
        mount -t tmpfs -o mode=1777 shm "$target/dev/shm"
        mounted+=("$target/dev/shm")
    fi
    # Terminals, for the tests that run a command on one: a devpts instance
    # of the namespace's own, and /dev/ptmx opening it.
    mkdir -p "$target/dev/pts"
    if mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$target/dev/pts"; then
        mounted+=("$target/dev/pts")
        touch "$target/dev/ptmx"
        mount --bind "$target/dev/pts/ptmx" "$target/dev/ptmx"
        mounted+=("$target/dev/ptmx")
    fi
    local status=0
    "$@" || status=$?
    return $status
}

# run_in_root DIR CMD...: CMD in the root, started in DIR (a path inside).
run_in_root() {
    local dir=$1
    shift
    local unset=()
    # pip's local package folders of the machine, if it names any, are not
    # in the root.
    if [ -n "${PIP_FIND_LINKS:-}" ] && [ ! -e "$target${PIP_FIND_LINKS#file://}" ]; then
        unset=(-u PIP_FIND_LINKS)
    fi
    chroot "$target" /usr/bin/env "${unset[@]}" -C "$dir" HOME=/root \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

start_dir() {
    case $PWD/ in
        "$checkout"/*) echo "$PWD" ;;
        *) echo "$checkout" ;;
    esac
}

# The checks of `test`, each a command run in the root; logs and times go to
# $INSIDE_WORK/logs.
run_tests() {
    local wheels=() pytest_args=()
    while [ "$#" -ne 0 ]; do
        case $1 in
            --wheels) wheels=(--wheels "$(cd "$2" && pwd)"); shift 2 ;;
            *) pytest_args+=("$1"); shift ;;
        esac
    done
    # the arguments, quoted for the shell in the root
    local wheel_args='' extra=''
    [ "${#wheels[@]}" -eq 0 ] || wheel_args=$(printf ' %q' "${wheels[@]}")
    [ "${#pytest_args[@]}" -eq 0 ] || extra=$(printf ' %q' "${pytest_args[@]}")
    local logs=$target$INSIDE_WORK/logs
    rm -rf "$logs"
    mkdir -p "$logs"
    local names=(suite-3.14 suite-3.15 debug-3.14 debug-3.15 clang)
    local commands=(
        "PYTHONS=python3.14 VENV_ROOT=$INSIDE_WORK/venvs bash scripts/test-all.sh$wheel_args$extra"
        "PYTHONS=python3.15 VENV_ROOT=$INSIDE_WORK/venvs bash scripts/test-all.sh$wheel_args$extra"
        "DEBUG_PYTHON=python3.14-dbg DEBUG_VENV=$INSIDE_WORK/debug-3.14 bash .ci/debug.sh$extra"
        "DEBUG_PYTHON=python3.15-dbg DEBUG_VENV=$INSIDE_WORK/debug-3.15 bash .ci/debug.sh$extra"
        "CLANG_VENV=$INSIDE_WORK/clang bash .ci/clang.sh$extra"
    )
    local i
    for i in "${!names[@]}"; do
        start_job "$logs/${names[$i]}.log" \
            with_proc run_in_root "$checkout" bash -c "${commands[$i]}"
    done
    finish_jobs
    local failed=() log status
    for i in "${!names[@]}"; do
        log=$logs/${names[$i]}.log
        status=$(job_status "$log")
        printf '======== %s in the root: %s (%ds)\n' "${names[$i]}" \
            "$([ "$status" -eq 0 ] && echo ok || echo FAILED)" "$(job_seconds "$log")"
        cat "$log"
        [ "$status" -eq 0 ] || failed+=("${names[$i]}")
    done
    for i in "${!names[@]}"; do
        log=$logs/${names[$i]}.log
        printf '%-12s %s (%ds)\n' "${names[$i]}" \
            "$([ "$(job_status "$log")" -eq 0 ] && echo ok || echo FAILED)" \
            "$(job_seconds "$log")"
    done
    if [ "${#failed[@]}" -ne 0 ]; then
        echo "FAILED in the root: ${failed[*]}" >&2
        return 1
    fi
}

command=${1:-}
[ "$#" -eq 0 ] || shift
case $command in
    __inside)
        inside "$@"
        ;;
    setup)
        setup
        echo "root ready: $target"
        ;;
    exec)
        [ "${1:-}" != -- ] || shift
        [ "$#" -ne 0 ] || usage
        setup >&2
        with_proc run_in_root "$(start_dir)" "$@"
        ;;
    shell)
        setup >&2
        with_proc run_in_root "$(start_dir)" bash -i
        ;;
    test)
        setup
        run_tests "$@"
        ;;
    remove)
        need_root
        exec 9>"$target.lock"
        flock 9
        rm -rf --one-file-system "$target" "$target.debootstrap.log"
        ;;
    *)
        usage
        ;;
esac
