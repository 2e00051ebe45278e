#!/usr/bin/env bash
# Tests both distributions on every CPython 3.8 to 3.15 on this machine
# (pyenv's interpreters and Debian's python3), each in a fresh virtual
# environment (made anew with --clear at every run), several at once where
# the machine has the cores.  Exits non-zero if any run fails or no
# interpreter is found.
#
#   bash scripts/test-all.sh [--wheels DIR] [pytest arguments...]
#
# Without pytest arguments every interpreter runs the extension's suite
# (tests/, orvane-helpers through its C API), and the oldest and the newest
# of those that orvane-mmd supports (3.10 and later) run the tools' suite
# too (tools/tests, from tools/ so that tools/pyproject.toml's pytest
# settings apply; pure Python, the same files everywhere; TOOLS_ON below).
# With arguments, every interpreter runs what they name, and only that; paths
# under tools/ name tools' tests, which run from tools/ on the interpreters
# that orvane-mmd supports, with it installed.
#
# It prints a line when each interpreter starts and one when each of its
# suites starts, a line of what is still running every 30 s, and each
# interpreter's log and its verdict (`== NAME: ok (Ns, Ms of processor
# time)`) as soon as it ends; the last line gives the tests passed, failed
# and skipped over all interpreters.
#
# Built from the checkout (the extension with -Werror, orvane-mmd from
# tools/), or with --wheels installed from the wheels in DIR made for each
# interpreter (scripts/build-wheels.sh: orvane-helpers' for its tag,
# orvane-mmd's py3-none-any one), with --only-binary :all: so that nothing
# is compiled.
#
# Environment: VENV_ROOT (default .venvs/ in the checkout), PYTHONS (a space
# separated list of interpreters to use instead of looking for them),
# ONE_PER_MINOR (yes: of two interpreters of one minor version, such as
# pyenv's 3.11 and Debian's, only the first found; they install the same
# wheel), JOBS (interpreters at once; default the number of cores),
# PYTEST_WORKERS (test processes per suite, through pytest-xdist; default 1,
# in-process), TOOLS_ON (which of them also run the tools' suite: any of
# "oldest" and "newest", or "all" or "none"; default "oldest newest";
# scripts/common.sh).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/common.sh
source "$root/scripts/common.sh"
venv_root=${VENV_ROOT:-$root/.venvs}
report_dir=$venv_root/reports
export PIP_DISABLE_PIP_VERSION_CHECK=1
check_tools_on

wheels=
if [ "${1:-}" = --wheels ]; then
    [ -d "${2:-}" ] || { echo "--wheels needs a folder of wheels" >&2; exit 2; }
    wheels=$(cd "$2" && pwd)
    shift 2
fi

# Arguments that name the tools' tests: those run from tools/, with the
# arguments' "tools/" taken off.
tools_args=()
named_tools=no
for arg in "$@"; do
    case $arg in
        tools/*) named_tools=yes; tools_args+=("${arg#tools/}") ;;
        "$root"/tools/*) named_tools=yes; tools_args+=("${arg#"$root"/tools/}") ;;
        *) tools_args+=("$arg") ;;
    esac
done

echo "== looking for CPython 3.$SUPPORTED_MIN-3.$SUPPORTED_MAX${PYTHONS:+ among $PYTHONS}"
candidates=()
if [ -n "${PYTHONS:-}" ]; then
    read -r -a candidates <<<"$PYTHONS"
else
    mapfile -t candidates < <(machine_pythons)
fi

pythons=()
names=()
minors=()
for py in "${candidates[@]}"; do
    py=$(command -v "$py" || echo "$py")
    ver=$(cpython_minor "$py")
    [ -n "$ver" ] || continue
    if [ "${ONE_PER_MINOR:-no}" = yes ] && [[ " ${minors[*]} " == *" $ver "* ]]; then
        echo "== $py: left out, $ver is tested already (ONE_PER_MINOR=yes)"
        continue
    fi
    [ "$named_tools" = no ] || [ "${ver#3.}" -ge "$TOOLS_MIN" ] || continue
    make_buildable "$py" || continue
    case $py in
        /usr/bin/*) name="system-$ver" ;;
        *) name="$ver" ;;
    esac
    # Two interpreters of one minor version (two pyenv patch releases, or
    # PYTHONS naming both) each get a venv, a log and a report of their own.
    base=$name n=1
    while [[ " ${names[*]} " == *" $name "* ]]; do
        n=$((n + 1))
        name=$base-$n
    done
    pythons+=("$py")
    names+=("$name")
    minors+=("$ver")
done

if [ "${#pythons[@]}" -eq 0 ]; then
    echo "no CPython 3.$SUPPORTED_MIN-3.$SUPPORTED_MAX found" >&2
    exit 1
fi
# What each interpreter runs: "ext" (tests/), "both" (tests/ and
# tools/tests), "tools" (the tools' tests that the arguments name).
kinds=()
with_tools=()
for i in "${!pythons[@]}"; do
    if [ "$named_tools" = yes ]; then
        kinds+=(tools)
    elif [ "$#" -ne 0 ]; then
        kinds+=(ext)
    elif gets_tools "$i" "${minors[@]}"; then
        kinds+=(both)
        with_tools+=("${names[$i]}")
    else
        kinds+=(ext)
    fi
done
echo "interpreters: ${names[*]}${wheels:+ (from the wheels in $wheels)}"
if [ "$#" -eq 0 ]; then
    echo "tests/ on each, tools/tests on: ${with_tools[*]:-none}"
fi
mkdir -p "$report_dir"

# The wheel in $wheels for the interpreter $1 ("3.X") on this machine's
# architecture, by its tags; with "tools", orvane-mmd's.
wheel_for() {
    local found machine
    if [ "$1" = tools ]; then
        found=("$wheels"/orvane_mmd-*-py3-none-any.whl)
    else
        local tag=cp${1/./}
        machine=$(uname -m)
        found=("$wheels"/orvane_helpers-*-"$tag"-"$tag"-*manylinux*_"$machine".whl)
    fi
    if [ "${#found[@]}" -ne 1 ] || [ ! -f "${found[0]}" ]; then
        echo "expected one ${machine:+manylinux $machine }wheel for ${tag:-orvane-mmd} in $wheels" >&2
        return 1
    fi
    echo "${found[0]}"
}

# To the terminal at once, while the job's own output goes to its log; and
# what the job is doing, for the lines of what is still running.
exec 3>&1
phase() {  # phase NAME WHAT
    printf '%s %s\n' "$(date +%s)" "$2" >"$report_dir/$1.phase"
    printf '== %s: %s\n' "$1" "$2" >&3
}

# run_one PYTHON NAME 3.X KIND [pytest arguments...]: a fresh venv, the
# packages and their test extras, the suites of KIND (the arguments, or
# tests/ and tools/tests when there are none).
run_one() {
    local py=$1 name=$2 ver=$3 kind=$4
    shift 4
    local venv=$venv_root/$name
    local ext tools=()
    if [ -n "$wheels" ]; then
        ext=("--only-binary" ":all:" "$(wheel_for "$ver")[test]") || return 1
        [ "$kind" = ext ] || tools=("--only-binary" ":all:" "$(wheel_for tools)[test]") ||
            return 1
    else
        ext=("-Csetup-args=-Dwerror=true" "$root[test]")
        [ "$kind" = ext ] || tools=("$root/tools[test]")
    fi
    # Under the emulator byte-compiling everything installed is most of an
    # install: there each module is compiled when first imported instead.
    local compile=()
    [ -z "${ORVANE_TEST_EMULATED:-}" ] || compile=(--no-compile)
    phase "$name" "started ($py): installing ${ext[*]: -1}${tools:+ and ${tools[*]: -1}}"
    echo "== $name ($py): installing ${ext[*]: -1}${tools:+ and ${tools[*]: -1}}"
    # orvane-mmd after orvane-helpers, whose pinned release is then there.
    "$py" -m venv --clear "$venv" &&
        "$venv/bin/python" -m pip install -q "${compile[@]}" -U pip &&
        "$venv/bin/python" -m pip install -q "${compile[@]}" "${ext[@]}" &&
        { [ "${#tools[@]}" -eq 0 ] ||
            "$venv/bin/python" -m pip install -q "${compile[@]}" "${tools[@]}"; } || {
        echo "== $name: install FAILED"
        return 1
    }
    local workers=()
    [ "${PYTEST_WORKERS:-1}" -le 1 ] || workers=(-n "$PYTEST_WORKERS")
    local status=0
    if [ "$kind" != tools ]; then
        local args=("$@")
        [ "$#" -ne 0 ] || args=(tests)
        # An allocation made to fail fails on every thread of the process,
        # the channel of a pytest-xdist worker too: with workers, the
        # allocation-failure tests skip there and run in one process of their
        # own, beside the workers (it is one process's work, as long as
        # theirs under emulation).
        local nomemory='' pid
        if [ "${#workers[@]}" -ne 0 ] && [ "$#" -eq 0 ]; then
            nomemory=$report_dir/$name.nomemory
            (cd "$root" && "$venv/bin/python" -m pytest -q -p no:cacheprovider -p no:xdist \
                --junitxml="$nomemory.xml" tests/test_nomemory.py) >"$nomemory.log" 2>&1 &
            pid=$!
        fi
        phase "$name" "orvane-helpers' suite: ${args[*]}"
        # The checkout's tests; the package is imported from the venv.
        (cd "$root" && "$venv/bin/python" -m pytest -q -p no:cacheprovider "${workers[@]}" \
            --junitxml="$report_dir/$name.xml" "${args[@]}") || status=1
        if [ -n "$nomemory" ]; then
            wait "$pid" || status=1
            echo "== $name: the allocation-failure tests, in a process of their own"
            cat "$nomemory.log"
        fi
    fi
    if [ "$kind" != ext ]; then
        local args=("${tools_args[@]}")
        [ "$kind" = tools ] || args=(tests)
        phase "$name" "orvane-mmd's suite, in tools/: ${args[*]}"
        echo "== $name: orvane-mmd's suite, in tools/"
        (cd "$root/tools" && "$venv/bin/python" -m pytest -q -p no:cacheprovider \
            "${workers[@]}" --junitxml="$report_dir/$name.tools.xml" "${args[@]}") || status=1
    fi
    return "$status"
}

# Each interpreter's log and verdict, as soon as it has ended.
failed=()
log_name() {  # log_name LOG: the interpreter's name
    local base=${1##*/}
    echo "${base%.log}"
}
report_one() {  # report_one LOG
    local name
    name=$(log_name "$1")
    rm -f "$report_dir/$name.phase"
    cat "$1"
    printf '== %s: %s (%ds, %ds of processor time)\n' "$name" "$(job_verdict "$1")" \
        "$(job_seconds "$1")" "$(job_cpu "$1")"
    [ "$(job_status "$1")" -eq 0 ] || failed+=("$name")
}

# Every 30 s, what is still running of this run's interpreters (another
# run may share VENV_ROOT): no minute passes without a line.
still_running() {
    local file now line name since what
    while sleep 30; do
        now=$(date +%s)
        line=
        for name in "${names[@]}"; do
            file=$report_dir/$name.phase
            [ -f "$file" ] || continue
            [ ! -f "$report_dir/$name.log.status" ] || continue
            read -r since what <"$file" 2>/dev/null || continue
            line+="${line:+; }$name ${what%%:*} ($((now - since)) s)"
        done
        [ -z "$line" ] || printf '== still running: %s\n' "$line"
    done
}
for name in "${names[@]}"; do rm -f "$report_dir/$name.phase"; done
still_running &
heartbeat=$!
# Not a job that finish_jobs waits for.
disown "$heartbeat"
trap 'kill "$heartbeat" 2>/dev/null || true' EXIT

JOB_DONE=report_one
for i in "${!pythons[@]}"; do
    name=${names[$i]}
    rm -f "$report_dir/$name.xml" "$report_dir/$name.nomemory.xml" "$report_dir/$name.tools.xml"
    start_job "$report_dir/$name.log" \
        run_one "${pythons[$i]}" "$name" "${minors[$i]}" "${kinds[$i]}" "$@"
done
finish_jobs

# One closing line over all interpreters.
"${pythons[0]}" - "$report_dir" "${names[@]}" <<'PY'
import sys, os, xml.etree.ElementTree as ET
report_dir, names = sys.argv[1], sys.argv[2:]
passed = failed = skipped = 0
unreadable = []
# The extension's suite, its allocation-failure tests where they ran in a
# process of their own, and the tools' suite where it ran.
paths = [os.path.join(report_dir, name + part) for name in names
         for part in (".xml", ".nomemory.xml", ".tools.xml")]
for path in paths:
    if not os.path.exists(path):
        continue
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError:
        # A report cut short (its pytest killed): that run failed, and says so.
        unreadable.append(os.path.basename(path))
        continue
    for suite in root.iter("testsuite"):
        tests = int(suite.get("tests", 0))
        f = int(suite.get("failures", 0)) + int(suite.get("errors", 0))
        s = int(suite.get("skipped", 0))
        passed += tests - f - s
        failed += f
        skipped += s
print("total over %d interpreter%s (%s): %d passed, %d failed, %d skipped%s"
      % (len(names), "" if len(names) == 1 else "s", ", ".join(names), passed, failed, skipped,
         "; reports that cannot be read: " + ", ".join(unreadable) if unreadable else ""))
PY

if [ "${#failed[@]}" -ne 0 ]; then
    echo "FAILED on: ${failed[*]}" >&2
    exit 1
fi
