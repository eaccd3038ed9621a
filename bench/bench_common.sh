# Sourced by the end-to-end bench scripts, after they define fail().

# Sets vantrell to $VANTRELL_BIN, or builds the program into the folder $1
# (Release, with the FFmpeg module) and sets it to the built one.
bench_program() {
  if [ -n "${VANTRELL_BIN:-}" ]; then
    vantrell=$VANTRELL_BIN
  else
    cmake -S "$root" -B "$1" -DCMAKE_BUILD_TYPE=Release -DVANTRELL_TOOLS=ON >/dev/null
    cmake --build "$1" -j "$(nproc)" --target vantrell Vantrell vantrell_ffmpeg >/dev/null
    vantrell=$1/bin/vantrell
  fi
  [ -x "$vantrell" ] || fail "no vantrell program at $vantrell"
}

# Sets clips to $E2E_DIR (made if missing), or to a new folder named after $1
# in /dev/shm where it is there (in memory, as a cached file would be), else
# in /tmp; the caller removes a new one when it ends.
bench_clips() {
  if [ -n "${E2E_DIR:-}" ]; then
    clips=$E2E_DIR
    mkdir -p "$clips"
  else
    local base=/tmp
    [ -w /dev/shm ] && base=/dev/shm
    clips=$(mktemp -d "$base/vantrell-$1.XXXXXX")
  fi
}

# Field $2 of the ^-separated row $1.
field() { local IFS='^'; read -r -a f <<<"$1"; printf '%s' "${f[$2]}"; }

# Runs every row of the array rows once per round, in turn, for $runs rounds,
# and keeps each run's nanoseconds in $times/KEY. A row is KEY^...^COMMAND
# with $1 fields before the command, which is evaluated.
bench_rounds() {
  local round row key command start end i
  for ((round = 0; round < runs; round++)); do
    for row in "${rows[@]}"; do
      key=$(field "$row" 0)
      command=$row
      for ((i = 0; i < $1; i++)); do command=${command#*^}; done
      start=$(date +%s%N)
      eval "$command" >/dev/null 2>"$times/stderr" || { cat "$times/stderr" >&2; fail "failed: $command"; }
      end=$(date +%s%N)
      echo $((end - start)) >>"$times/$key"
    done
  done
}

# The median seconds of KEY's runs, and the ratio of two keys' medians
# (nothing where the second key is empty).
median() { sort -n "$times/$1" | awk '{ t[NR] = $1 } END { printf "%.3f", t[int((NR + 1) / 2)] / 1e9 }'; }
ratio() { [ -n "$2" ] && awk -v a="$(median "$1")" -v b="$(median "$2")" 'BEGIN { printf "%.2f", a / b }'; }
