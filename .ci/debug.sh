#!/usr/bin/env bash
# Builds the module against a debug interpreter (a Py_DEBUG build, with the
# C API's assertions, the debug memory allocator and sys.gettotalrefcount)
# in a virtual environment of its own, and runs orvane-helpers' suite
# (tests/) there; the reference-leak tests run only on such an interpreter.
# Not tools/tests, orvane_mmd's own Python: a debug build's checks are of the
# module's C code, which tests/ drives (pytest arguments run what they name
# instead).
#
#   bash .ci/debug.sh [pytest arguments...]   (default: tests)
#
# Environment: DEBUG_PYTHON (default Debian's python3-dbg, installed with
# its -dev and -venv packages when missing; in the unstable root
# python3.14-dbg and python3.15-dbg), DEBUG_VENV (default .venv-debug in the
# checkout).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/common.sh
source "$root/scripts/common.sh"
python=${DEBUG_PYTHON:-python3-dbg}
venv=${DEBUG_VENV:-$root/.venv-debug}
export PIP_DISABLE_PIP_VERSION_CHECK=1
[ "$#" -ne 0 ] || set -- tests

if ! command -v "$python" >/dev/null 2>&1 && [ "$python" = python3-dbg ]; then
    echo "== installing python3-dbg"
    apt_install python3-dbg
fi
python=$(command -v "$python") || { echo "no $python" >&2; exit 1; }
make_buildable "$python"
is_debug_build "$python" || { echo "$python is not a debug build" >&2; exit 1; }

"$python" -m venv --clear "$venv"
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
"$venv/bin/python" -m pytest -q -p no:cacheprovider "$@"
