#!/usr/bin/env bash
# Builds the module with clang (-Wall -Wextra -Werror) into a virtual
# environment of its own, checks that every source went through clang with
# those flags, and runs a smoke test of that build (scripts/smoke.py: the
# import and a summary).  It answers whether the code compiles cleanly
# under a second compiler; what the build does is the suites' question,
# which the g++ builds answer on every interpreter.  Pytest arguments run
# what they name against the clang build instead of the smoke test.
#
#   bash .ci/clang.sh [pytest arguments...]   (default: the smoke test)
#
# Environment: CLANG_PYTHON (default the newest supported CPython found),
# CLANG_VENV (default .venv-clang in the checkout).  Installs Debian's clang
# when there is no clang++.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/common.sh
source "$root/scripts/common.sh"
venv=${CLANG_VENV:-$root/.venv-clang}
build_dir=$venv/build
export PIP_DISABLE_PIP_VERSION_CHECK=1

command -v clang++ >/dev/null 2>&1 || apt_install clang
python=${CLANG_PYTHON:-$(newest_python)}
make_buildable "$python"
echo "== $(clang++ --version | head -n 1), CPython" \
     "$("$python" -c 'import sys; print(sys.version.split()[0])') ($python)"

"$python" -m venv --clear "$venv"
"$venv/bin/python" -m pip install -q -U pip
rm -rf "$build_dir"
CXX=clang++ "$venv/bin/python" -m pip install -q --no-cache-dir \
    -Cbuild-dir="$build_dir" \
    -Csetup-args=-Dwarning_level=2 \
    -Csetup-args=-Dwerror=true \
    "$root${1:+[test]}"

# Every source compiled by clang with the warnings on and fatal, and the
# installed module is that build.
"$venv/bin/python" - "$build_dir/compile_commands.json" <<'PY'
import json, sys
commands = [entry["command"] for entry in json.load(open(sys.argv[1]))]
assert commands, "no compile commands"
for command in commands:
    words = command.split()
    assert "clang" in words[0], words[0]
    missing = {"-Wall", "-Wextra", "-Werror"} - set(words)
    assert not missing, (missing, command)
print("== %d sources compiled with clang -Wall -Wextra -Werror" % len(commands))
PY
# (The whole output is read before it is searched: under pipefail, `grep -q`
# leaving early can make readelf's SIGPIPE fail the check.)
extension=$(find "$venv" -path '*/orvane/helpers/helper*.so' -print -quit)
comment=$(readelf -p .comment "$extension")
if ! grep -q 'clang version' <<<"$comment"; then
    echo "the installed module was not built by clang: $extension" >&2
    exit 1
fi

cd "$root"
if [ "$#" -eq 0 ]; then
    (cd "$venv" && "$venv/bin/python" "$root/scripts/smoke.py")
else
    "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@"
fi
