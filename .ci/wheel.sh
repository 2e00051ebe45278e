#!/usr/bin/env bash
# `python -m build`: an sdist, and a wheel built from that sdist.  Checks what
# the wheel holds, installs it with the test extras into a fresh venv and
# runs the test suite (from the checkout's tests/) and the console command
# against it.
#
# Environment: PYTHON (default python3), WHEEL_WORK (default a new folder
# under /tmp, removed at the end).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
python=${PYTHON:-python3}
export PIP_DISABLE_PIP_VERSION_CHECK=1

if [ -n "${WHEEL_WORK:-}" ]; then
    work=$WHEEL_WORK
    rm -rf "$work" && mkdir -p "$work"
else
    work=$(mktemp -d /tmp/orvane-wheel.XXXXXX)
    trap 'rm -rf "$work"' EXIT
fi

echo "== python -m build"
"$python" -m venv "$work/build-venv"
"$work/build-venv/bin/python" -m pip install -q -U pip build
"$work/build-venv/bin/python" -m build --outdir "$work/dist" "$root"

shopt -s nullglob
sdists=("$work"/dist/*.tar.gz)
wheels=("$work"/dist/*.whl)
if [ "${#sdists[@]}" -ne 1 ] || [ "${#wheels[@]}" -ne 1 ]; then
    echo "expected one sdist and one wheel in $work/dist" >&2
    ls -l "$work/dist" >&2
    exit 1
fi
wheel=${wheels[0]}
echo "sdist: $(basename "${sdists[0]}")"
echo "wheel: $(basename "$wheel")"

echo "== wheel contents"
"$python" - "$wheel" <<'PY'
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
def has(pred):
    return any(pred(n) for n in names)
required = {
    "the extension": lambda n: n.startswith("orvane/helpers/helper.") and n.endswith(".so"),
    "its stub": lambda n: n == "orvane/helpers/helper.pyi",
    "py.typed beside it": lambda n: n == "orvane/helpers/py.typed",
    "orvane_mmd": lambda n: n == "orvane_mmd/cli.py",
    "orvane_mmd's py.typed": lambda n: n == "orvane_mmd/py.typed",
    "the console command": lambda n: n.endswith(".dist-info/entry_points.txt"),
}
forbidden = {
    # namespace packages: no __init__ of ours
    "orvane/__init__.py": lambda n: n == "orvane/__init__.py",
    "orvane/helpers/__init__.py": lambda n: n == "orvane/helpers/__init__.py",
    # host module names: the module would import ours instead of the host's
    "a host module name": lambda n: n.split("/")[0] in ("constants.py", "util")
        or n.startswith("orvane/helpers/constants") or n.startswith("orvane/helpers/util"),
}
missing = [what for what, pred in required.items() if not has(pred)]
present = [what for what, pred in forbidden.items() if has(pred)]
if missing or present:
    sys.exit("wheel lacks %s; holds %s" % (missing, present))
entry = [n for n in names if n.endswith("entry_points.txt")][0]
text = zipfile.ZipFile(sys.argv[1]).read(entry).decode()
if "orvane-mmd = orvane_mmd.cli:main" not in text:
    sys.exit("no orvane-mmd console script in " + entry)
print("%d files, as expected" % len(names))
PY

echo "== install the wheel into a fresh venv"
"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q -U pip
"$work/venv/bin/python" -m pip install -q "$wheel[test]"

echo "== the console command on the bundled export"
"$work/venv/bin/orvane-mmd" examples/model_metadatas.json

echo "== test suite against the wheel"
# Run from the checkout's tests/: the package is imported from the venv only.
status=0
"$work/venv/bin/python" -m pytest -q -p no:cacheprovider tests || status=$?
exit $status
