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
