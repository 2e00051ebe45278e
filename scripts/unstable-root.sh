#!/usr/bin/env bash
# A Debian unstable root for the interpreters that the machine lacks: the
# CPython versions of UNSTABLE_MINORS in scripts/common.sh (3.14 and 3.15)
# with their -dev, -venv and -dbg packages, and current g++ and clang.  Made
# once with `debootstrap --variant=minbase sid` from the mirror that the
# machine's own apt sources name (the packages then with apt), and reused
# while it exists.  Needs root (debootstrap, chroot, mounts).
#
#   scripts/unstable-root.sh setup              make the root, or complete it
#   scripts/unstable-root.sh exec [--] CMD...   run CMD in the root, in the checkout
#   scripts/unstable-root.sh shell              an interactive shell there
#   scripts/unstable-root.sh test [--wheels DIR] [pytest arguments...]
#                                               the checks below, in the root
#   scripts/unstable-root.sh remove             delete the root
#
# `test` runs, in parallel where the machine has the cores:
#   - orvane-helpers' suite (tests/) on each of those interpreters, and
#     orvane-mmd's (tools/tests) on the oldest and the newest of them
#     (scripts/test-all.sh, TOOLS_ON below; from the wheels in DIR with
#     --wheels, else built from the checkout),
#   - tests/ with the reference-leak checks on the debug build of the newest
#     (.ci/debug.sh; DEBUG_MINORS below),
#   - a clang build with -Wall -Wextra -Werror and a smoke test of it
#     (.ci/clang.sh).
# With pytest arguments, each of them runs what those name instead.
#
# The checkout is visible in the root at its own path; `exec` starts in the
# current directory when that is inside the checkout, else at its top.
# /proc is mounted for each command and unmounted when it ends, failures
# included; every command has a mount namespace of its own, so that several
# may run at once and nothing stays mounted outside (scripts/roots.sh).
#
# Environment: UNSTABLE_ROOT (the root's folder; default
# ROOTS_CACHE/unstable-KEY, outside the checkout, KEY a key of its packages,
# which UNSTABLE_MINORS gives: scripts/common.sh, so that every clone on the
# machine reuses the root made once), DEBUG_MINORS (the debug builds that
# `test` runs; default the newest of UNSTABLE_MINORS, the oldest debug build
# being the machine's own: .ci/debug.sh), UNSTABLE_MIRROR (the Debian mirror to use instead of the one
# in the machine's apt sources), JOBS (checks run at once by `test`; default
# the number of cores), TOOLS_ON (which release interpreters of the root run
# tools/tests in `test`: "oldest" (3.14), "newest" (3.15), both ("oldest
# newest", the default), "all" or "none", as in scripts/test-all.sh; CI, whose other
# x86-64 suites run it on 3.10, says "newest").  The interpreters' versions
# are UNSTABLE_MINORS in scripts/common.sh.
set -euo pipefail

checkout=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/common.sh
source "$checkout/scripts/common.sh"
# shellcheck source=scripts/roots.sh
source "$checkout/scripts/roots.sh"
export ROOTS_MIRROR=${UNSTABLE_MIRROR:-${ROOTS_MIRROR:-}}
arch=$(dpkg --print-architecture)
PACKAGES=()
for minor in $UNSTABLE_MINORS; do
    PACKAGES+=("python$minor" "python$minor-dev" "python$minor-venv" "python$minor-dbg")
done
PACKAGES+=(g++ clang ca-certificates)
target=${UNSTABLE_ROOT:-$ROOTS_CACHE/unstable-$(roots_key sid "$arch" "${PACKAGES[@]}")}
# Inside the root: this checkout's virtual environments and reports, apart
# from the checkout's own (whose interpreters live outside) and from other
# clones' (which share the root).
INSIDE_WORK=$(inside_work "$checkout")

usage() {
    sed -n '/^#   scripts/p' "$0" | sed 's/^#   //' >&2
    exit 2
}

setup() {
    root_setup "$target" sid "$arch" "${PACKAGES[@]}"
}

# in_root DIR CMD...: CMD in the root, started in DIR (a path inside).
in_root() {
    root_run "$target" "$arch" "$checkout" "$@"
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
    local names=() commands=() minor minors i tools
    read -r -a minors <<<"$UNSTABLE_MINORS"
    for i in "${!minors[@]}"; do
        minor=${minors[$i]}
        # (tools/tests here or not; ignored with pytest arguments)
        if gets_tools "$i" "${minors[@]}"; then tools=all; else tools=none; fi
        names+=("suite-$minor")
        commands+=("TOOLS_ON=$tools PYTHONS=python$minor VENV_ROOT=$INSIDE_WORK/venvs bash scripts/test-all.sh$wheel_args$extra")
    done
    for minor in ${DEBUG_MINORS:-${UNSTABLE_MINORS##* }}; do
        names+=("debug-$minor")
        commands+=("DEBUG_PYTHON=python$minor-dbg DEBUG_VENV=$INSIDE_WORK/debug-$minor bash .ci/debug.sh$extra")
    done
    names+=(clang)
    commands+=("CLANG_VENV=$INSIDE_WORK/clang bash .ci/clang.sh$extra")
    local i
    for i in "${!names[@]}"; do
        start_job "$logs/${names[$i]}.log" \
            in_root "$checkout" bash -c "${commands[$i]}"
    done
    finish_jobs
    local failed=() log status
    for i in "${!names[@]}"; do
        log=$logs/${names[$i]}.log
        status=$(job_status "$log")
        printf '======== %s in the root: %s (%ds, %ds of processor time)\n' "${names[$i]}" \
            "$(job_verdict "$log")" "$(job_seconds "$log")" "$(job_cpu "$log")"
        cat "$log"
        [ "$status" -eq 0 ] || failed+=("${names[$i]}")
    done
    for i in "${!names[@]}"; do
        log=$logs/${names[$i]}.log
        printf '%-12s %s (%ds, %ds of processor time)\n' "${names[$i]}" \
            "$(job_verdict "$log")" "$(job_seconds "$log")" "$(job_cpu "$log")"
    done
    if [ "${#failed[@]}" -ne 0 ]; then
        echo "FAILED in the root: ${failed[*]}" >&2
        return 1
    fi
}

command=${1:-}
[ "$#" -eq 0 ] || shift
case $command in
    setup)
        setup
        echo "root ready: $target"
        ;;
    exec)
        [ "${1:-}" != -- ] || shift
        [ "$#" -ne 0 ] || usage
        setup >&2
        in_root "$(start_dir)" "$@"
        ;;
    shell)
        setup >&2
        in_root "$(start_dir)" bash -i
        ;;
    test)
        check_tools_on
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
