#!/usr/bin/env bash
# mypy --strict over the example host (examples/host) and the orvane_mmd
# package, both against the installed package: the extension's stubs
# (orvane/helpers/helper.pyi with py.typed) and orvane_mmd come from the
# venv's site-packages, never from src/.
#
# Environment: PYTHON (default python3), TYPECHECK_VENV (default
# .venv-typecheck in the checkout).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
python=${PYTHON:-python3}
venv=${TYPECHECK_VENV:-$root/.venv-typecheck}
export PIP_DISABLE_PIP_VERSION_CHECK=1

"$python" -m venv --clear "$venv"
"$venv/bin/python" -m pip install -q -U pip
"$venv/bin/python" -m pip install -q "mypy>=1.8" "$root[fetch]"
"$venv/bin/mypy" --version

outside=$(mktemp -d /tmp/orvane-typecheck.XXXXXX)
trap 'rm -rf "$outside"' EXIT
mypy=("$venv/bin/mypy" --strict --cache-dir "$outside/cache")

echo "== examples/host"
"${mypy[@]}" -v examples/host 2>"$outside/log"
# The stub must be the installed one.
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
if ! grep -q "Parsing $site/orvane/helpers/helper.pyi (orvane.helpers.helper)" "$outside/log"; then
    echo "mypy did not read the stub from $site:" >&2
    grep "orvane.helpers.helper" "$outside/log" >&2 || true
    exit 1
fi

echo "== orvane_mmd (installed)"
# From outside the checkout, so that only site-packages can supply it.
(cd "$outside" && "${mypy[@]}" -p orvane_mmd)

echo "== the stubs are enforced"
# A wrong call must be rejected: proves the stub is used, not an Any.
cat >"$outside/wrong.py" <<'PY'
from orvane.helpers import helper
helper.get_mmd_meta(1)
helper.get_encrypted_searchable_fields()
PY
if (cd "$outside" && "${mypy[@]}" wrong.py) >"$outside/wrong.out" 2>&1; then
    echo "mypy accepted wrong calls of the module's functions" >&2
    exit 1
fi
grep -q 'Too many arguments for "get_mmd_meta"' "$outside/wrong.out" &&
grep -q 'Too few arguments for "get_encrypted_searchable_fields"' \
    "$outside/wrong.out" || { cat "$outside/wrong.out" >&2; exit 1; }
echo "typecheck passed"
