#!/usr/bin/env bash
# mypy --strict and basedpyright over the example host
# (examples/host) and the orvane_mmd package, both against the installed
# distributions (orvane-helpers from the checkout, orvane-mmd from tools/): the extension's stubs (orvane/helpers/helper.pyi with py.typed)
# and orvane_mmd come from the venv's site-packages, never from src/.  Then
# both checkers must refuse wrong uses of the stubs: wrong calls of the
# module's functions, and request functions that the module could not call.
#
# Environment: PYTHON (default python3; 3.10 or later, for orvane-mmd), TYPECHECK_VENV (default
# .venv-typecheck in the checkout).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
python=${PYTHON:-python3}
venv=${TYPECHECK_VENV:-$root/.venv-typecheck}
export PIP_DISABLE_PIP_VERSION_CHECK=1

"$python" -m venv --clear "$venv"
"$venv/bin/python" -m pip install -q -U pip
"$venv/bin/python" -m pip install -q "mypy>=1.8" "basedpyright>=1.20" "$root"
"$venv/bin/python" -m pip install -q "$root/tools"
"$venv/bin/mypy" --version
"$venv/bin/basedpyright" --version

outside=$(mktemp -d /tmp/orvane-typecheck.XXXXXX)
trap 'rm -rf "$outside"' EXIT
mypy=("$venv/bin/mypy" --strict --cache-dir "$outside/cache")
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')

# basedpyright with pyright's standard rules (its strict ones would add only
# reports of values of unknown type, as from JSON), from a project in $outside so
# that neither the checkout nor its src/ is on the import path.
pyright() {  # pyright NAME FILE_OR_DIR...: check with the config NAME
    local name=$1 dir="$outside/$1" include='' path
    shift
    mkdir -p "$dir"
    for path in "$@"; do include+="${include:+, }\"$path\""; done
    cat >"$dir/pyrightconfig.json" <<JSON
{
    "include": [$include],
    "extraPaths": ["$root/examples/host"],
    "typeCheckingMode": "standard",
    "reportMissingModuleSource": "none"
}
JSON
    (cd "$dir" && "$venv/bin/basedpyright" --pythonpath "$venv/bin/python" --project "$dir")
}

echo "== examples/host (mypy)"
"${mypy[@]}" -v examples/host 2>"$outside/log"
# The stub must be the installed one.
if ! grep -q "Parsing $site/orvane/helpers/helper.pyi (orvane.helpers.helper)" "$outside/log"; then
    echo "mypy did not read the stub from $site:" >&2
    grep "orvane.helpers.helper" "$outside/log" >&2 || true
    exit 1
fi

echo "== orvane_mmd, installed (mypy)"
# From outside the checkout, so that only site-packages can supply it.
(cd "$outside" && "${mypy[@]}" -p orvane_mmd)

echo "== examples/host and orvane_mmd, installed (basedpyright)"
pyright installed "$root/examples/host" "$site/orvane_mmd"

# Request functions that the module can call: both checkers accept them,
# bound as a host types its own (`_make_request: RequestFunction = ...`) and
# set on the module.
cat >"$outside/right.py" <<'PY'
from typing import TYPE_CHECKING, Any, Mapping, Optional

from orvane.helpers import helper
from orvane_mmd import Requester

if TYPE_CHECKING:
    from orvane.helpers.helper import RequestFunction


def with_defaults(method: str, url: str, body: Any = None,
                  headers: Optional[Mapping[str, str]] = None,
                  allow_503: bool = True) -> Any:
    return {"hydra:totalItems": 0, "hydra:member": []}


def anything(*args: object, **kwargs: object) -> Any:
    return None


bound: "RequestFunction" = with_defaults
bound = anything
bound = Requester()
helper._make_request = with_defaults
helper._make_request = Requester()
PY
echo "== request functions that fit"
(cd "$outside" && "${mypy[@]}" right.py)
pyright right "$outside/right.py"

echo "== the stubs are enforced"
# Wrong calls of the module's functions, and request functions that the
# module could not call: both checkers must refuse each line marked
# "refused"; mypy, the line marked "refused by mypy" as well (pyright does
# not check what is assigned to another module's names).
cat >"$outside/wrong.py" <<'PY'
from typing import TYPE_CHECKING, Any

from orvane.helpers import helper

if TYPE_CHECKING:
    from orvane.helpers.helper import RequestFunction


def positional_only(method: str, url: str, body: Any, headers: Any, allow_503: bool, /) -> Any:
    return None


def no_allow_503(method: str, url: str, body: Any = None, headers: Any = None) -> Any:
    return None


def url_first(url: int, method: str, body: Any = None, headers: Any = None,
              allow_503: bool = False) -> Any:
    return None


helper.get_mmd_meta(1)  # refused
helper.get_encrypted_searchable_fields()  # refused
bound: "RequestFunction" = positional_only  # refused
bound = no_allow_503  # refused
bound = url_first  # refused
helper._make_request = no_allow_503  # refused by mypy
PY
if (cd "$outside" && "${mypy[@]}" wrong.py) >"$outside/wrong.mypy" 2>&1; then
    echo "mypy accepted wrong uses of the stubs" >&2
    exit 1
fi
if pyright wrong "$outside/wrong.py" >"$outside/wrong.pyright" 2>&1; then
    echo "basedpyright accepted wrong uses of the stubs" >&2
    exit 1
fi
must_refuse() {  # must_refuse CHECKER LOG MARK FORMAT: each marked line reported
    local checker=$1 log=$2 mark=$3 format=$4 line
    for line in $(grep -n "$mark" "$outside/wrong.py" | cut -d: -f1); do
        # shellcheck disable=SC2059  # the format is the caller's
        grep -q "$(printf "$format" "$line")" "$log" || {
            echo "$checker did not refuse line $line of wrong.py:" >&2
            cat "$log" >&2
            exit 1
        }
    done
}
must_refuse mypy "$outside/wrong.mypy" '# refused' '^wrong.py:%s: error'
must_refuse basedpyright "$outside/wrong.pyright" '# refused$' 'wrong.py:%s:[0-9]* - error'
grep -q 'Too many arguments for "get_mmd_meta"' "$outside/wrong.mypy" &&
grep -q 'Too few arguments for "get_encrypted_searchable_fields"' "$outside/wrong.mypy" ||
    { cat "$outside/wrong.mypy" >&2; exit 1; }
echo "typecheck passed"
