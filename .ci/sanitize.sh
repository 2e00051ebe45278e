#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer
# (-O1, frame pointers kept, every UB check fatal) into a virtual environment
# of its own and runs orvane-helpers' suite (tests/) against it (not
# tools/tests: orvane_mmd is pure Python, and the extension's suite is what
# drives the instrumented code), with the sanitizer runtimes preloaded into the (uninstrumented)
# interpreter and into every interpreter the tests start.  Any sanitizer
# report fails the run, also one from a child process whose exit status a
# test expected to be non-zero.
#
#   bash .ci/sanitize.sh [pytest arguments...]   (default: tests)
#
# Environment: SANITIZE_PYTHON (the interpreter to use; default the newest
# supported CPython among pyenv's and /usr/bin/python3), SANITIZE_VENV
# (default .venv-sanitize in the checkout).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
venv=${SANITIZE_VENV:-$root/.venv-sanitize}
build_dir=$venv/build
reports=$venv/reports
export PIP_DISABLE_PIP_VERSION_CHECK=1
# shellcheck source=scripts/common.sh
source "$root/scripts/common.sh"
[ "$#" -ne 0 ] || set -- tests

python=${SANITIZE_PYTHON:-$(newest_python)}
make_buildable "$python"

# The compiler's sanitizer runtimes: g++ prints the bare name when it has none.
runtime() { g++ -print-file-name="$1" 2>/dev/null || true; }
if ! command -v g++ >/dev/null 2>&1 || [ "$(runtime libasan.so)" = libasan.so ] ||
    [ "$(runtime libubsan.so)" = libubsan.so ]; then
    apt_install g++
fi
libasan=$(readlink -f "$(runtime libasan.so)")
libubsan=$(readlink -f "$(runtime libubsan.so)")
echo "== sanitizer build with $("$python" -c 'import sys; print(sys.version.split()[0])')" \
     "($python); runtimes $libasan $libubsan"

"$python" -m venv --clear "$venv"
"$venv/bin/python" -m pip install -q -U pip
rm -rf "$build_dir"
"$venv/bin/python" -m pip install -q --no-cache-dir \
    -Cbuild-dir="$build_dir" \
    -Csetup-args=-Dbuildtype=debug \
    -Csetup-args=-Doptimization=1 \
    -Csetup-args=-Db_sanitize=address,undefined \
    -Csetup-args=-Db_lundef=false \
    "-Csetup-args=-Dcpp_args=-fno-omit-frame-pointer -fno-sanitize-recover=all" \
    "$root[test]"

# The module really is instrumented, and built at -O1 at most.
# (Each tool's whole output is read before it is searched: under pipefail,
# `grep -q` leaving early can make the writer's SIGPIPE fail the check.)
extension=$(find "$venv" -path '*/orvane/helpers/helper*.so' -print -quit)
needed=""
[ -z "$extension" ] || needed=$(ldd "$extension" 2>&1 || true)
if [ -z "$extension" ] || ! grep -q libasan <<<"$needed" ||
    ! grep -q libubsan <<<"$needed"; then
    echo "the installed module is not linked with the sanitizer runtimes: ${extension:-none}" >&2
    exit 1
fi
if grep -Eq -- '-O([2-9]|s|fast)' "$build_dir/compile_commands.json"; then
    echo "the sanitizer build was optimised above -O1" >&2
    exit 1
fi

rm -rf "$reports"
mkdir -p "$reports"
status=0
(
    cd "$root"
    export LD_PRELOAD="$libasan:$libubsan"
    export PYTHONMALLOC=malloc
    # The interpreter is not instrumented and keeps much of what it allocates
    # until exit: leak reports would be its own.
    export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:allocator_may_return_null=1:log_path=$reports/asan"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:report_error_type=1:log_path=$reports/ubsan"
    "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@"
) || status=$?

if [ -n "$(ls -A "$reports")" ]; then
    for report in "$reports"/*; do
        echo "======== $report"
        cat "$report"
    done
    echo "sanitizer reports (above): FAILED" >&2
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "test suite under the sanitizers: FAILED (exit $status)" >&2
    exit "$status"
fi
echo "sanitizers: no reports"
