#!/usr/bin/env bash
# Builds the module against Debian's debug interpreter (python3-dbg: a
# Py_DEBUG build, with the C API's assertions, the debug memory allocator and
# sys.gettotalrefcount) in a virtual environment of its own, and runs the
# whole test suite there; the reference-leak tests run only on such an
# interpreter.
#
#   bash .ci/debug.sh [pytest arguments...]
#
# Environment: DEBUG_VENV (default .venv-debug in the checkout).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
venv=${DEBUG_VENV:-$root/.venv-debug}
export PIP_DISABLE_PIP_VERSION_CHECK=1

# The debug interpreter, its headers, and ensurepip for its venv.
ready() {
    command -v python3-dbg >/dev/null 2>&1 &&
        python3-dbg -c 'import ensurepip, os, sys, sysconfig
sys.exit(not (hasattr(sys, "gettotalrefcount") and
              os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))))' \
            2>/dev/null
}
if ! ready; then
    echo "== installing python3-dbg, python3-dev and python3-venv"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
        python3-dbg python3-dev python3-venv >/dev/null
fi
ready || { echo "python3-dbg is not usable" >&2; exit 1; }

python3-dbg -m venv --clear "$venv"
# pip and the build tools warn of their unclosed files on a debug build.
export PYTHONWARNINGS=ignore::ResourceWarning
"$venv/bin/python" -m pip install -q -U pip
"$venv/bin/python" -m pip install -q --no-cache-dir "$root[test]"
unset PYTHONWARNINGS

# Built against the debug headers (a debug build's own extension suffix),
# on an interpreter that traces references.
"$venv/bin/python" - <<'PY'
import sys, sysconfig
import importlib.util
assert hasattr(sys, "gettotalrefcount"), "not a debug interpreter"
origin = importlib.util.find_spec("orvane.helpers.helper").origin
assert origin.endswith(sysconfig.get_config_var("EXT_SUFFIX")), origin
print("== debug interpreter", sys.version.split()[0], "module", origin)
PY

cd "$root"
"$venv/bin/python" -m pytest -q -p no:cacheprovider "$@" tests
