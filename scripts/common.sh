# shellcheck shell=bash
# Sourced, not run: what the build and test scripts share.  Finding the
# CPython interpreters, telling whether one can build the module into a
# virtual environment, installing the Debian packages one lacks, and running
# jobs side by side.
#
#   source "$root/scripts/common.sh"

# The versions facts of the scripts and CI, each written here only.
#
# The CPython minor versions that the module supports: 3.SUPPORTED_MIN to
# 3.SUPPORTED_MAX (supported_minors lists them).
SUPPORTED_MIN=8
SUPPORTED_MAX=15
# Those that scripts/unstable-root.sh takes from Debian unstable (with their
# debug builds) for a machine that lacks them.
UNSTABLE_MINORS="3.14 3.15"
# The ARM64 interpreters to be had here, each "3.X:release": the Debian
# release whose python3.X it is (scripts/arm64-roots.sh makes a root per
# release).  ARM64 wheels are built for these only, since no other can be
# tested.
ARM64_PYTHONS="3.9:bullseye 3.11:bookworm 3.13:trixie 3.14:sid 3.15:sid"

# arm64_release 3.X: the Debian release of that ARM64 interpreter in
# ARM64_PYTHONS, or a failure, said with the caller's words (WHAT) first.
arm64_release() {  # arm64_release MINOR WHAT
    local entry
    for entry in $ARM64_PYTHONS; do
        [ "${entry%%:*}" != "$1" ] || { echo "${entry#*:}"; return 0; }
    done
    echo "$2: no ARM64 interpreter $1 here (ARM64_PYTHONS: $ARM64_PYTHONS)" >&2
    return 1
}

# The oldest CPython minor version that orvane-mmd (tools/) supports, read
# from tools/pyproject.toml's requires-python, where it is written.
TOOLS_MIN=$(sed -n 's/^requires-python = ">=3\.\([0-9][0-9]*\)".*/\1/p' \
    "$(dirname "${BASH_SOURCE[0]}")/../tools/pyproject.toml" 2>/dev/null)
TOOLS_MIN=${TOOLS_MIN:-10}

# Where the Debian roots (scripts/unstable-root.sh, scripts/arm64-roots.sh)
# are kept between runs, outside any checkout, so that every clone on one
# machine uses the ones made once: each in a folder named by a key of what
# it holds (roots_key below, over the versions above), so that a change of
# those versions makes a new root rather than reusing one of other
# versions.  A machine without them (a fresh one) makes them in its first
# run.
ROOTS_CACHE=${ROOTS_CACHE:-/var/cache/orvane-roots}

# roots_key WORD...: a short key of the words (the versions and packages of
# a root), for the name of its folder in ROOTS_CACHE.
roots_key() {
    printf '%s\n' "$@" | sha256sum | cut -c1-12
}

# inside_work CHECKOUT: the folder inside a root for this checkout's virtual
# environments and logs: the roots are shared by every clone on the
# machine, and two clones' runs may use one root at once.
inside_work() {
    echo "/var/tmp/orvane-$(printf '%s' "$1" | sha256sum | cut -c1-12)"
}

# pip, in every virtual environment and root the scripts make, rides out a
# package index that resets connections for a while (seen from pip under
# the emulator while every core was busy): ten tries, backing off up to two
# minutes, instead of five within eight seconds.
export PIP_RETRIES=${PIP_RETRIES:-10}

# supported_minors: "3.8 3.9 ... 3.15".
supported_minors() {
    local minor out=''
    for ((minor = SUPPORTED_MIN; minor <= SUPPORTED_MAX; minor++)); do
        out+="${out:+ }3.$minor"
    done
    echo "$out"
}

# apt_install PACKAGE...: installs Debian packages quietly, after one
# `apt-get update` per run of the sourcing script.  CI runs steps at once,
# and on a fresh machine two of them may both install: apt-get update does
# not wait for another's lock of the package lists (DPkg::Lock::Timeout
# covers dpkg's lock only), so the scripts take turns on a lock of their own,
# and each apt command is tried again a few times, for an apt run that is
# not theirs or a mirror that failed a moment.
apt_updated=
apt_install() {
    local lock status=0
    exec {lock}>"${TMPDIR:-/tmp}/orvane-apt.lock"
    flock "$lock"
    if [ -z "$apt_updated" ]; then
        apt_retry apt-get -o DPkg::Lock::Timeout=600 update -qq || status=$?
        [ "$status" -ne 0 ] || apt_updated=1
    fi
    [ "$status" -ne 0 ] ||
        DEBIAN_FRONTEND=noninteractive apt_retry \
            apt-get -o DPkg::Lock::Timeout=600 install -y -qq "$@" >/dev/null || status=$?
    exec {lock}>&-
    return "$status"
}
apt_retry() {  # apt_retry COMMAND...: up to four tries, ten seconds apart
    local try
    for try in 1 2 3; do
        "$@" && return 0
        echo "($1 failed, trying again in 10 s)" >&2
        sleep 10
    done
    "$@"
}

# cpython_minor PYTHON: prints "3.X" when PYTHON runs and is a supported
# CPython; prints nothing otherwise.
cpython_minor() {
    "$1" -c 'import platform, sys
v = sys.version_info
if platform.python_implementation() == "CPython" and v[0] == 3 and '"$SUPPORTED_MIN"' <= v[1] <= '"$SUPPORTED_MAX"':
    print("%d.%d" % v[:2])' 2>/dev/null || true
}

# is_debug_build PYTHON: the interpreter traces references (a Py_DEBUG
# build, with sys.gettotalrefcount).
is_debug_build() {
    "$1" -c 'import sys; sys.exit(not hasattr(sys, "gettotalrefcount"))' 2>/dev/null
}

# can_build PYTHON: it makes virtual environments with pip (ensurepip) and
# has its C headers, all that building the module needs of it.
can_build() {
    "$1" -c 'import ensurepip, os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' \
        >/dev/null 2>&1
}

# make_buildable PYTHON: for a Debian interpreter (/usr/bin/python3,
# /usr/bin/python3.X, or their -dbg builds) that cannot build yet, installs
# its -venv and -dev packages (and the -dbg one for a debug build).  Fails
# when the interpreter still cannot build.
make_buildable() {
    local python=$1
    can_build "$python" && return 0
    case $python in
        /usr/bin/python3*)
            local name=${python##*/}
            local base=${name%-dbg}
            local packages=("$base-venv" "$base-dev")
            [ "$name" = "$base" ] || packages+=("$name")
            if command -v apt-get >/dev/null 2>&1; then
                echo "== installing ${packages[*]} for $python"
                apt_install "${packages[@]}"
            fi
            ;;
    esac
    can_build "$python" || {
        echo "$python cannot build the module (no venv module or no C headers)" >&2
        return 1
    }
}

# machine_pythons: the interpreters to look at, one path a line: every
# pyenv version's python3, then Debian's /usr/bin/python3 and
# /usr/bin/python3.X, each interpreter once.
machine_pythons() {
    {
        if command -v pyenv >/dev/null 2>&1; then
            local v prefix
            while read -r v; do
                prefix=$(pyenv prefix "$v" 2>/dev/null) || continue
                [ -x "$prefix/bin/python3" ] && echo "$prefix/bin/python3"
            done < <(pyenv versions --bare 2>/dev/null)
        fi
        local python
        for python in /usr/bin/python3 /usr/bin/python3.[0-9] /usr/bin/python3.[0-9][0-9]; do
            [ -x "$python" ] && echo "$python"
        done
    } | while read -r python; do
        # the same interpreter under two names (python3 and python3.11) once
        real=$(readlink -f "$python")
        case " ${seen:-} " in
            *" $real "*) ;;
            *) seen="${seen:-} $real"; echo "$python" ;;
        esac
    done
}

# Which interpreters run the tools' suite (tools/tests, orvane_mmd's own
# Python: the same files on every interpreter, run natively only, on
# CPython 3.TOOLS_MIN and later), beside the extension's (tests/), which
# every interpreter runs: TOOLS_ON, a space separated list of "oldest",
# "newest", "all" or "none" (default "oldest newest": of the interpreters
# that orvane-mmd supports, that of the lowest minor version and that of the
# highest, the first found of each).  Each script that runs suites reads it
# over the interpreters it runs.
#
# check_tools_on: fails, saying why, when TOOLS_ON holds another word.
check_tools_on() {
    local word
    for word in ${TOOLS_ON:-oldest newest}; do
        case $word in
            oldest | newest | all | none) ;;
            *)
                echo "TOOLS_ON: '$word' is not one of oldest, newest, all, none" >&2
                return 2
                ;;
        esac
    done
}

# gets_tools I 3.X...: whether the interpreter at index I (from 0) of these
# minor versions runs the tools' suite, as TOOLS_ON has it (never one older
# than 3.TOOLS_MIN).
gets_tools() {
    local index=$1
    shift
    local minors=("$@") oldest=-1 newest=-1 i word
    [ "${minors[$index]#3.}" -ge "$TOOLS_MIN" ] || return 1
    for i in "${!minors[@]}"; do
        [ "${minors[$i]#3.}" -ge "$TOOLS_MIN" ] || continue
        [ "$oldest" -ge 0 ] && [ "${minors[$i]#3.}" -ge "${minors[$oldest]#3.}" ] || oldest=$i
        [ "$newest" -ge 0 ] && [ "${minors[$i]#3.}" -le "${minors[$newest]#3.}" ] || newest=$i
    done
    for word in ${TOOLS_ON:-oldest newest}; do
        case $word in
            all) return 0 ;;
            oldest) [ "$index" -ne "$oldest" ] || return 0 ;;
            newest) [ "$index" -ne "$newest" ] || return 0 ;;
        esac
    done
    return 1
}

# newest_python: the newest supported interpreter of machine_pythons.
newest_python() {
    local python minor best='' best_minor=0
    while read -r python; do
        minor=$(cpython_minor "$python")
        [ -n "$minor" ] || continue
        if [ "${minor#3.}" -gt "$best_minor" ]; then
            best=$python
            best_minor=${minor#3.}
        fi
    done < <(machine_pythons)
    if [ -z "$best" ]; then
        echo "no CPython 3.$SUPPORTED_MIN-3.$SUPPORTED_MAX found" >&2
        return 1
    fi
    echo "$best"
}

# cpu_seconds FILE: the processor seconds (user + system) of the waited-for
# children in FILE, the output of `times` (which must run in the shell
# itself: in a command substitution it would count the substitution's).
cpu_seconds() {
    awk 'NR == 2 {
        t = 0
        for (i = 1; i <= 2; i++) { split($i, a, /[ms]/); t += a[1] * 60 + a[2] }
        printf "%d\n", t + 0.5
    }' "$1"
}

# start_job LOG COMMAND...: runs COMMAND in the background, its output into
# LOG and its exit status, seconds and processor seconds into LOG.status;
# first waits for one to end while JOBS (default: the number of cores) are
# running.  With JOB_DONE set to the name of a function, that function is
# called with the LOG of each job as soon as the job has ended (seen by a
# later start_job or by finish_jobs), once per job, in the order they end.
jobs_running=0
jobs_pending=()
start_job() {
    local log=$1
    shift
    rm -f "$log.status"
    if [ "$jobs_running" -ge "${JOBS:-$(nproc)}" ]; then
        wait -n || true
        jobs_running=$((jobs_running - 1))
        # Hands over the jobs that have ended; it fails while others still
        # run, which is no failure here (the callers run under set -e).
        jobs_ended || true
    fi
    (
        start=$SECONDS
        status=0
        "$@" >"$log" 2>&1 </dev/null || status=$?
        times >"$log.times"
        # Written whole, then moved into place: a job is seen as ended once
        # its status file exists, and read at once.
        echo "$status $((SECONDS - start)) $(cpu_seconds "$log.times")" >"$log.status.new"
        mv -f "$log.status.new" "$log.status"
        rm -f "$log.times"
    ) &
    jobs_running=$((jobs_running + 1))
    jobs_pending+=("$log")
}

# jobs_ended: hands each job that has ended since the last look (its
# LOG.status is written) to JOB_DONE; fails while any job has not ended.
jobs_ended() {
    local log left=()
    for log in "${jobs_pending[@]}"; do
        if [ -f "$log.status" ]; then
            [ -z "${JOB_DONE:-}" ] || "$JOB_DONE" "$log"
        else
            left+=("$log")
        fi
    done
    jobs_pending=("${left[@]}")
    [ "${#jobs_pending[@]}" -eq 0 ]
}

# finish_jobs: waits for every job started, each handed to JOB_DONE as it
# ends.  A job that was killed before it wrote its status (which job_status
# then counts as failed) is handed over once no other is left to wait for.
finish_jobs() {
    local status log
    until jobs_ended; do
        status=0
        wait -n || status=$?
        [ "$status" -ne 127 ] || break
    done
    wait
    if ! jobs_ended && [ -n "${JOB_DONE:-}" ]; then
        for log in "${jobs_pending[@]}"; do "$JOB_DONE" "$log"; done
    fi
    jobs_pending=()
    jobs_running=0
}

# job_status LOG: the exit status of the job whose output is LOG (1 if it
# left none); job_verdict LOG: the same in a word; job_seconds LOG: how long
# it ran; job_cpu LOG: the processor seconds it took.
job_field() {  # job_field LOG N DEFAULT: field N of LOG.status
    local fields=()
    [ ! -f "$1.status" ] || read -r -a fields <"$1.status"
    echo "${fields[$2]:-$3}"
}
job_status() { job_field "$1" 0 1; }
job_verdict() {  # job_verdict LOG: "ok", or "FAILED" when the job failed
    if [ "$(job_status "$1")" -eq 0 ]; then echo ok; else echo FAILED; fi
}
job_seconds() { job_field "$1" 1 0; }
job_cpu() { job_field "$1" 2 0; }
