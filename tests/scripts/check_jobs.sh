#!/usr/bin/env bash
# Checks scripts/jobs.sh: the job count follows cores, free memory and QUILLBY_JOBS, and a build whose
# compiler the kernel killed says how to retry.
#   check_jobs.sh <source folder>
set -uo pipefail
source "$1/scripts/jobs.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

meminfo() { # <MemAvailable in KiB or empty>
  {
    echo "MemTotal:       65536000 kB"
    [[ -n $1 ]] && echo "MemAvailable:   $1 kB"
  } >"$work/meminfo"
  echo "$work/meminfo"
}

# <label> <MemAvailable KiB> <cores> <QUILLBY_JOBS or -> <jobs> <message>
expect_jobs() {
  local got said
  if [[ $4 == - ]]; then
    got=$(unset QUILLBY_JOBS; quillby_jobs "$(meminfo "$2")" "$3" 2>"$work/said")
  else
    got=$(QUILLBY_JOBS=$4 quillby_jobs "$(meminfo "$2")" "$3" 2>"$work/said")
  fi
  said=$(cat "$work/said")
  [[ $got == "$5" ]] || fail "$1: $got jobs, expected $5"
  [[ $said == "$6" ]] || fail "$1: said '$said', expected '$6'"
}

expect_jobs "memory limits" 3145728 8 - 1 "build: 1 job (cores: 8, free memory: 3.0 GiB)"
expect_jobs "memory for three" 6815744 8 - 3 "build: 3 jobs (cores: 8, free memory: 6.5 GiB)"
expect_jobs "cores limit" 67108864 4 - 4 "build: 4 jobs (cores: 4, free memory: 64.0 GiB)"
expect_jobs "little memory still one" 524288 4 - 1 "build: 1 job (cores: 4, free memory: 0.5 GiB)"
expect_jobs "memory unknown" "" 6 - 6 "build: 6 jobs (cores: 6, free memory unknown)"
expect_jobs "set by hand" 524288 4 3 3 "build: 3 jobs (set by QUILLBY_JOBS)"
if (QUILLBY_JOBS=x quillby_jobs "$(meminfo 1)" 2 >/dev/null 2>&1); then
  fail "QUILLBY_JOBS=x was taken"
fi

# <label> <expected status> <hint expected: yes/no> <command...>
expect_build() {
  local label=$1 want=$2 hint=$3
  shift 3
  local status=0
  quillby_build scripts/run.sh "$@" >"$work/out" 2>&1 || status=$?
  ((status == want)) || fail "$label: status $status, expected $want"
  if grep -q "QUILLBY_JOBS=1 scripts/run.sh" "$work/out"; then
    [[ $hint == yes ]] || fail "$label: retry hint shown"
  else
    [[ $hint == no ]] || fail "$label: no retry hint in: $(cat "$work/out")"
  fi
  grep -q "^output of $label$" "$work/out" || fail "$label: the build's own output is not shown"
}

expect_build "compiler killed" 1 yes sh -c 'echo "output of compiler killed";
  echo "c++: fatal error: Killed signal terminated program cc1plus" >&2; exit 1'
expect_build "build killed" 137 yes sh -c 'echo "output of build killed"; kill -9 $$'
expect_build "plain error" 1 no sh -c 'echo "output of plain error"; echo "error: no member named x" >&2; exit 1'
expect_build "success" 0 no sh -c 'echo "output of success"'
exit $failed
