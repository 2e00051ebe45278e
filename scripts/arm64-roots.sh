#!/usr/bin/env bash
# Debian arm64 roots for the ARM64 interpreters that can be had here (each
# python3.X with its -dev and -venv packages, g++ and ca-certificates, from
# the Debian release that ships it: ARM64_PYTHONS in
# scripts/common.sh), run on this machine under qemu-user-static through
# binfmt_misc.  Each is made once with `debootstrap --arch=arm64
# --variant=minbase` from the mirror that the machine's own apt sources
# name, with the interpreters asked for, and reused while it exists (an
# interpreter asked for later is installed into it then).
# Needs root (debootstrap, chroot, mounts, binfmt_misc).
#
#   scripts/arm64-roots.sh setup [3.X...]           make the roots (default: all)
#   scripts/arm64-roots.sh exec 3.X [--] CMD...     run CMD in python3.X's root, in the checkout
#   scripts/arm64-roots.sh build SDIST DIR 3.X...   a wheel of SDIST per interpreter, in DIR/3.X/
#   scripts/arm64-roots.sh test --wheels DIR [3.X...] [-- pytest arguments...]
#                                                   the suite on each, from its wheel in DIR
#   scripts/arm64-roots.sh remove                   delete the roots
#
# The checkout is visible in each root at its own path.  Mounts and the
# emulator's registration are made per command, in a mount namespace of its
# own (scripts/roots.sh), and nothing stays mounted after any exit.
#
# Environment: ARM64_ROOTS (the roots' folder, one root per release; default
# ROOTS_CACHE/arm64-KEY, outside the checkout, KEY a key of ARM64_PYTHONS:
# scripts/common.sh, so that every clone on the machine reuses the roots
# made once), ROOTS_MIRROR (the Debian mirror to use
# instead of the one in the machine's apt sources), WERROR (as in
# scripts/build-wheels.sh), JOBS (interpreters at once; default the number of
# cores).  Under emulation every interpreter start costs about half a second
# and every instruction ten to twenty times its native cost, so `test` runs
# each suite in a process per core (PYTEST_WORKERS, pytest-xdist) and runs the
# property tests and the allocation-failure sweep on a quarter of their
# examples (ORVANE_TEST_SCALE, 0.25 unless set; CI sets 0.05);
# the native suites run them in full.  ORVANE_TEST_EMULATED=1 tells the
# suite that it runs under the emulator (tests/support.py).  Without pytest
# arguments, `test` runs orvane-helpers' suite (tests/) on each interpreter;
# never orvane-mmd's (tools/tests), which is pure Python and runs natively
# (scripts/test-all.sh), not under the emulator.
set -euo pipefail

checkout=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/common.sh
source "$checkout/scripts/common.sh"
# shellcheck source=scripts/roots.sh
source "$checkout/scripts/roots.sh"
roots=${ARM64_ROOTS:-$ROOTS_CACHE/arm64-$(roots_key "$ARM64_PYTHONS")}
# Inside a root: this checkout's virtual environments and logs.
INSIDE_WORK=$(inside_work "$checkout")

usage() {
    sed -n '/^#   scripts/p' "$0" | sed 's/^#   //' >&2
    exit 2
}

# release_of 3.X: the Debian release of that ARM64 interpreter.
release_of() { arm64_release "$1" arm64-roots.sh; }

all_minors() {
    local entry
    for entry in $ARM64_PYTHONS; do echo "${entry%%:*}"; done
}

# releases 3.X...: their releases, each once.
releases() {
    local minor
    for minor in "$@"; do release_of "$minor"; done | awk '!seen[$0]++'
}

# setup_release RELEASE 3.X...: that release's root, with python3.X, -dev
# and -venv for each of the interpreters named that it ships (a root made
# for some gets the others when they are asked for).
setup_release() {
    local release=$1 minor packages=()
    shift
    for minor in "$@"; do
        [ "$(release_of "$minor")" = "$release" ] || continue
        packages+=("python$minor" "python$minor-dev" "python$minor-venv")
    done
    root_setup "$roots/$release" "$release" arm64 "${packages[@]}" g++ ca-certificates
}

# setup 3.X...: the roots of these interpreters, made at once.
setup() {
    need_root
    local release failed=0 list minor
    # Every interpreter asked for must have a release, before anything starts
    # (the look-ups below run where a failure would not stop the script).
    for minor in "$@"; do release_of "$minor" >/dev/null || exit 2; done
    mapfile -t list < <(releases "$@")
    mkdir -p "$roots"
    for release in "${list[@]}"; do
        JOBS=64 start_job "$roots/$release.setup.log" setup_release "$release" "$@"
    done
    finish_jobs
    for release in "${list[@]}"; do
        if [ "$(job_status "$roots/$release.setup.log")" -ne 0 ]; then
            cat "$roots/$release.setup.log" >&2
            echo "arm64 root for $release: FAILED" >&2
            failed=1
        fi
    done
    return $failed
}

# in_root 3.X DIR CMD...: CMD in the root of python3.X, started in DIR.
in_root() {
    local release
    release=$(release_of "$1")
    shift
    root_run "$roots/$release" arm64 "$checkout" "$@"
}

start_dir() {
    case $PWD/ in
        "$checkout"/*) echo "$PWD" ;;
        *) echo "$checkout" ;;
    esac
}

# build SDIST DIR 3.X...: one raw wheel per interpreter, each natively in its
# root under emulation (scripts/build-wheels.sh's own build step), in
# DIR/3.X/ with its log in DIR/3.X.log.
build() {
    local sdist dir
    sdist=$(cd "$(dirname "$1")" && pwd)/${1##*/}
    mkdir -p "$2"
    dir=$(cd "$2" && pwd)
    shift 2
    local release minor failed=0 pythons
    for release in $(releases "$@"); do
        pythons=()
        for minor in "$@"; do
            [ "$(release_of "$minor")" != "$release" ] || pythons+=("python$minor")
        done
        start_job "$dir/$release.build.log" in_root "${pythons[0]#python}" "$checkout" \
            env WERROR="${WERROR:-no}" bash scripts/build-wheels.sh __raw "$sdist" "$dir" \
            "${pythons[@]}"
    done
    finish_jobs
    for release in $(releases "$@"); do
        cat "$dir/$release.build.log"
        [ "$(job_status "$dir/$release.build.log")" -eq 0 ] || failed=1
    done
    return $failed
}

# run_tests --wheels DIR [3.X...] [-- pytest arguments...]: the suite on each
# interpreter in its root, from its wheel (scripts/test-all.sh --wheels).
run_tests() {
    [ "${1:-}" = --wheels ] && [ -d "${2:-}" ] || usage
    local wheels
    wheels=$(cd "$2" && pwd)
    shift 2
    local minors=() pytest_args=()
    while [ "$#" -ne 0 ]; do
        case $1 in
            --) shift; pytest_args=("$@"); break ;;
            *) minors+=("$1"); shift ;;
        esac
    done
    [ "${#minors[@]}" -ne 0 ] || mapfile -t minors < <(all_minors)
    setup "${minors[@]}"
    local extra=''
    [ "${#pytest_args[@]}" -eq 0 ] || extra=$(printf ' %q' "${pytest_args[@]}")
    local logs=$roots/logs-${INSIDE_WORK##*-} minor
    # Every suite gets a worker per core: the oldest interpreters end long
    # before the newest, which then has the cores to itself.
    local workers
    workers=$(nproc)
    mkdir -p "$logs"
    local i
    for i in "${!minors[@]}"; do
        minor=${minors[$i]}
        start_job "$logs/suite-$minor.log" in_root "$minor" "$checkout" bash -c \
            "PYTEST_WORKERS=$workers ORVANE_TEST_EMULATED=1 ORVANE_TEST_SCALE=${ORVANE_TEST_SCALE:-0.25} TOOLS_ON=none PYTHONS=python$minor VENV_ROOT=$INSIDE_WORK/venvs bash scripts/test-all.sh --wheels $(printf %q "$wheels")$extra"
    done
    finish_jobs
    local failed=() log
    for minor in "${minors[@]}"; do
        log=$logs/suite-$minor.log
        printf '======== arm64 %s (%s): %s (%ds, %ds of processor time)\n' "$minor" \
            "$(release_of "$minor")" "$(job_verdict "$log")" "$(job_seconds "$log")" \
            "$(job_cpu "$log")"
        cat "$log"
        [ "$(job_status "$log")" -eq 0 ] || failed+=("$minor")
    done
    if [ "${#failed[@]}" -ne 0 ]; then
        echo "FAILED on arm64: ${failed[*]}" >&2
        return 1
    fi
}

command=${1:-}
[ "$#" -eq 0 ] || shift
case $command in
    setup)
        if [ "$#" -eq 0 ]; then mapfile -t minors < <(all_minors); else minors=("$@"); fi
        setup "${minors[@]}"
        echo "roots ready: $roots ($(releases "${minors[@]}" | tr '\n' ' '))"
        ;;
    exec)
        [ "$#" -ne 0 ] || usage
        minor=$1
        shift
        [ "${1:-}" != -- ] || shift
        [ "$#" -ne 0 ] || usage
        setup "$minor" >&2
        in_root "$minor" "$(start_dir)" "$@"
        ;;
    build)
        [ "$#" -ge 3 ] || usage
        sdist=$1 dir=$2
        shift 2
        setup "$@"
        build "$sdist" "$dir" "$@"
        ;;
    test)
        run_tests "$@"
        ;;
    remove)
        need_root
        for release in $(releases $(all_minors)); do
            (
                exec 9>"$roots/$release.lock"
                flock 9
                rm -rf --one-file-system "$roots/$release" "$roots/$release".*
            )
        done
        rm -rf "$roots"/logs-*
        ;;
    *)
        usage
        ;;
esac
