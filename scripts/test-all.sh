#!/usr/bin/env bash
# Installs the package into a fresh virtual environment for every CPython 3.8
# to 3.15 on this machine (pyenv's interpreters and Debian's python3) and
# runs the tests in each, several at once where the machine has the cores.
# Exits non-zero if any run fails or no interpreter is found.
#
#   bash scripts/test-all.sh [--wheels DIR] [pytest arguments...]
#
# Without pytest arguments every interpreter runs tests/module (the
# extension through its C API), and the oldest and the newest of them run
# tests/tools too (the command line, the request function and the JSON layer:
# pure Python, the same files everywhere; TOOLS_ON below).  With arguments,
# every interpreter runs what they name, and only that.
#
# Each interpreter's log and its verdict (`== NAME: ok (Ns, Ms of processor
# time)`) are printed as soon as it ends; the last line gives the tests
# passed, failed and skipped over all interpreters.
#
# Built from the checkout with -Werror, or with --wheels installed from the
# wheel in DIR made for each interpreter (scripts/build-wheels.sh), with
# --only-binary :all: so that nothing is compiled.
#
# Environment: VENV_ROOT (default .venvs/ in the checkout), PYTHONS (a space
# separated list of interpreters to use instead of looking for them), JOBS
# (interpreters at once; default the number of cores), PYTEST_WORKERS (test
# processes per interpreter, through pytest-xdist; default 1, in-process),
# TOOLS_ON (which of them also run tests/tools: any of "oldest" and "newest",
# or "all" or "none"; default "oldest newest"; scripts/common.sh).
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
# What each interpreter runs, as pytest arguments.
suites=()
with_tools=()
for i in "${!pythons[@]}"; do
    if [ "$#" -ne 0 ]; then
        suites+=("")
    elif gets_tools "$i" "${minors[@]}"; then
        suites+=("tests/module tests/tools")
        with_tools+=("${names[$i]}")
    else
        suites+=("tests/module")
    fi
done
echo "interpreters: ${names[*]}${wheels:+ (from the wheels in $wheels)}"
if [ "$#" -eq 0 ]; then
    echo "tests/module on each, tests/tools on: ${with_tools[*]:-none}"
fi
mkdir -p "$report_dir"

# The wheel in $wheels for the interpreter $1 ("3.X") on this machine's
# architecture, by its tags.
wheel_for() {
    local tag=cp${1/./} machine
    machine=$(uname -m)
    local found=("$wheels"/*-"$tag"-"$tag"-*manylinux*_"$machine".whl)
    if [ "${#found[@]}" -ne 1 ] || [ ! -f "${found[0]}" ]; then
        echo "expected one manylinux $machine wheel for $tag in $wheels" >&2
        return 1
    fi
    echo "${found[0]}"
}

# run_one PYTHON NAME 3.X OWN [pytest arguments...]: a fresh venv, the
# package and its test extras, the tests; OWN is "yes" when the arguments are
# the caller's own, "no" when they are the folders this script chose.
run_one() {
    local py=$1 name=$2 ver=$3 own=$4
    shift 4
    local venv=$venv_root/$name
    local what
    if [ -n "$wheels" ]; then
        local wheel
        wheel=$(wheel_for "$ver") || return 1
        what=("--only-binary" ":all:" "$wheel[test]")
    else
        what=("-Csetup-args=-Dwerror=true" "$root[test]")
    fi
    # Under the emulator byte-compiling everything installed is most of an
    # install: there each module is compiled when first imported instead.
    local compile=()
    [ -z "${ORVANE_TEST_EMULATED:-}" ] || compile=(--no-compile)
    echo "== $name ($py): installing ${what[*]: -1}"
    "$py" -m venv --clear "$venv" &&
        "$venv/bin/python" -m pip install -q "${compile[@]}" -U pip &&
        "$venv/bin/python" -m pip install -q "${compile[@]}" "${what[@]}" || {
        echo "== $name: install FAILED"
        return 1
    }
    # The checkout's tests; the package is imported from the venv.
    local workers=()
    [ "${PYTEST_WORKERS:-1}" -le 1 ] || workers=(-n "$PYTEST_WORKERS")
    # An allocation made to fail fails on every thread of the process, the
    # channel of a pytest-xdist worker too: with workers, the allocation-failure
    # tests skip there and run in one process of their own, beside the
    # workers (it is one process's work, as long as theirs under emulation).
    local nomemory='' pid status=0
    if [ "${#workers[@]}" -ne 0 ] && [ "$own" = no ]; then
        nomemory=$report_dir/$name.nomemory
        (cd "$root" && "$venv/bin/python" -m pytest -q -p no:cacheprovider -p no:xdist \
            --junitxml="$nomemory.xml" tests/module/test_nomemory.py) >"$nomemory.log" 2>&1 &
        pid=$!
    fi
    (cd "$root" && "$venv/bin/python" -m pytest -q -p no:cacheprovider "${workers[@]}" \
        --junitxml="$report_dir/$name.xml" "$@") || status=1
    if [ -n "$nomemory" ]; then
        wait "$pid" || status=1
        echo "== $name: the allocation-failure tests, in a process of their own"
        cat "$nomemory.log"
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
    cat "$1"
    printf '== %s: %s (%ds, %ds of processor time)\n' "$name" "$(job_verdict "$1")" \
        "$(job_seconds "$1")" "$(job_cpu "$1")"
    [ "$(job_status "$1")" -eq 0 ] || failed+=("$name")
}
JOB_DONE=report_one
for i in "${!pythons[@]}"; do
    name=${names[$i]}
    rm -f "$report_dir/$name.xml" "$report_dir/$name.nomemory.xml"
    if [ "$#" -ne 0 ]; then
        start_job "$report_dir/$name.log" \
            run_one "${pythons[$i]}" "$name" "${minors[$i]}" yes "$@"
    else
        # shellcheck disable=SC2086  # the folders, one argument each
        start_job "$report_dir/$name.log" \
            run_one "${pythons[$i]}" "$name" "${minors[$i]}" no ${suites[$i]}
    fi
done
finish_jobs

# One closing line over all interpreters.
"${pythons[0]}" - "$report_dir" "${names[@]}" <<'PY'
import sys, os, xml.etree.ElementTree as ET
report_dir, names = sys.argv[1], sys.argv[2:]
passed = failed = skipped = 0
unreadable = []
# The suite's report, and that of its allocation-failure tests where they ran
# in a process of their own.
paths = [os.path.join(report_dir, name + part) for name in names
         for part in (".xml", ".nomemory.xml")]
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
