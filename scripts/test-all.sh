#!/usr/bin/env bash
# Builds the package into a fresh virtual environment for every CPython 3.8 to
# 3.13 on this machine (pyenv's interpreters and the system python3) and runs
# the test suite in each.  Exits non-zero if any run fails or none is found.
#
#   bash scripts/test-all.sh [pytest arguments...]
#
# Environment: VENV_ROOT (default .venvs/ in the checkout), PYTHONS (a space
# separated list of interpreters to use instead of looking for them).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
venv_root=${VENV_ROOT:-$root/.venvs}
report_dir=$venv_root/reports
mkdir -p "$report_dir"

supported() {  # prints "3.X" when the interpreter $1 is a CPython 3.8-3.13
    "$1" -c 'import sys, platform
v = sys.version_info
if platform.python_implementation() == "CPython" and (3, 8) <= v[:2] <= (3, 13):
    print("%d.%d" % v[:2])' 2>/dev/null
}

candidates=()
if [ -n "${PYTHONS:-}" ]; then
    read -r -a candidates <<<"$PYTHONS"
else
    if command -v pyenv >/dev/null 2>&1; then
        while read -r v; do
            [ -x "$(pyenv prefix "$v" 2>/dev/null)/bin/python3" ] &&
                candidates+=("$(pyenv prefix "$v")/bin/python3")
        done < <(pyenv versions --bare 2>/dev/null)
    fi
    [ -x /usr/bin/python3 ] && candidates+=(/usr/bin/python3)
fi

# The system interpreter needs its venv module and headers from Debian.
need_debian_packages() {
    [ "$1" = /usr/bin/python3 ] || return 1
    "$1" -c 'import ensurepip, sysconfig, os, sys
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' \
        >/dev/null 2>&1 && return 1
    return 0
}

pythons=()
names=()
for py in "${candidates[@]}"; do
    ver=$(supported "$py") || true
    [ -n "$ver" ] || continue
    if need_debian_packages "$py" && command -v apt-get >/dev/null 2>&1; then
        echo "== installing python3-venv and python3-dev for $py"
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
            python3-venv python3-dev >/dev/null
    fi
    case $py in
        /usr/bin/*) name="system-$ver" ;;
        *) name="$ver" ;;
    esac
    pythons+=("$py")
    names+=("$name")
done

if [ "${#pythons[@]}" -eq 0 ]; then
    echo "no CPython 3.8-3.13 found" >&2
    exit 1
fi
echo "interpreters: ${names[*]}"

failed=()
for i in "${!pythons[@]}"; do
    py=${pythons[$i]}
    name=${names[$i]}
    venv=$venv_root/$name
    echo "== $name ($py)"
    rm -f "$report_dir/$name.xml"
    if ! {
        "$py" -m venv --clear "$venv" &&
        "$venv/bin/python" -m pip install -q --disable-pip-version-check -U pip &&
        "$venv/bin/python" -m pip install -q --disable-pip-version-check \
            -Csetup-args=-Dwerror=true "$root[test]"
    }; then
        echo "== $name: install FAILED"
        failed+=("$name")
        continue
    fi
    # Run from the checkout's tests: the package is imported from the venv.
    if ! (cd "$root" && "$venv/bin/python" -m pytest -q -p no:cacheprovider \
            --junitxml="$report_dir/$name.xml" "$@" tests); then
        failed+=("$name")
    fi
done

# One closing line over all interpreters.
python_for_report=${pythons[0]}
"$python_for_report" - "$report_dir" "${names[@]}" <<'PY'
import sys, os, xml.etree.ElementTree as ET
report_dir, names = sys.argv[1], sys.argv[2:]
passed = failed = skipped = 0
for name in names:
    path = os.path.join(report_dir, name + ".xml")
    if not os.path.exists(path):
        continue
    for suite in ET.parse(path).getroot().iter("testsuite"):
        tests = int(suite.get("tests", 0))
        f = int(suite.get("failures", 0)) + int(suite.get("errors", 0))
        s = int(suite.get("skipped", 0))
        passed += tests - f - s
        failed += f
        skipped += s
print("over %d interpreters (%s):" % (len(names), ", ".join(names)))
print("total: %d passed, %d failed, %d skipped" % (passed, failed, skipped))
PY

if [ "${#failed[@]}" -ne 0 ]; then
    echo "FAILED on: ${failed[*]}" >&2
    exit 1
fi
