# Sourced by run.sh and test.sh: how many compile jobs this machine takes, and a build that says
# what happened when the kernel kills a compiler for lack of memory.

# One compile job of this code takes up to about 2 GiB.
QUILLBY_KIB_PER_JOB=$((2 * 1024 * 1024))

quillby_count() {
  if (($1 == 1)); then echo "1 job"; else echo "$1 jobs"; fi
}

# Prints the job count: QUILLBY_JOBS when set, else the cores, fewer when free memory holds fewer
# jobs, at least one. Says on stderr how it was chosen.
#   quillby_jobs [meminfo file] [cores]
quillby_jobs() {
  local meminfo=${1:-/proc/meminfo} cores=${2:-$(nproc 2>/dev/null || echo 1)}
  if [[ -n ${QUILLBY_JOBS:-} ]]; then
    if [[ ! $QUILLBY_JOBS =~ ^[1-9][0-9]*$ ]]; then
      echo "build: QUILLBY_JOBS must be a whole number of at least 1, not '$QUILLBY_JOBS'" >&2
      return 1
    fi
    echo "build: $(quillby_count "$QUILLBY_JOBS") (set by QUILLBY_JOBS)" >&2
    echo "$QUILLBY_JOBS"
    return 0
  fi
  local available
  available=$(awk '/^MemAvailable:/ { print $2; exit }' "$meminfo" 2>/dev/null || true)
  if [[ ! $available =~ ^[0-9]+$ ]]; then
    echo "build: $(quillby_count "$cores") (cores: $cores, free memory unknown)" >&2
    echo "$cores"
    return 0
  fi
  local jobs=$((available / QUILLBY_KIB_PER_JOB))
  ((jobs > cores)) && jobs=$cores
  ((jobs < 1)) && jobs=1
  local gib
  gib=$(awk -v k="$available" 'BEGIN { printf "%.1f", k / 1048576 }')
  echo "build: $(quillby_count "$jobs") (cores: $cores, free memory: $gib GiB)" >&2
  echo "$jobs"
}

# Runs a build command, its output shown as it comes. When it fails because the kernel killed a
# compiler (out of memory), says so and how to retry with fewer jobs. Returns the command's status.
#   quillby_build <retry command> <build command...>
quillby_build() {
  local retry=$1
  shift
  local log status
  log=$(mktemp)
  if "$@" 2>&1 | tee "$log"; then
    status=0
  else
    status=${PIPESTATUS[0]}
  fi
  if ((status != 0)) && { ((status == 137)) || grep -Eq 'Killed signal terminated program|signal 9|\bKilled\b|exit status 137' "$log"; }; then
    echo "build: a compiler was killed by the system, most likely because memory ran out." >&2
    echo "build: retry with fewer jobs, e.g. QUILLBY_JOBS=1 $retry" >&2
  fi
  rm -f "$log"
  return "$status"
}
