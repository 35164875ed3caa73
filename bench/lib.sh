# Helpers of the benchmark scripts; sourced, never run. bench_workdir makes the work folder W
# and arranges that at exit it goes, together with every program started through start.

PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$W"
}
bench_workdir() {
  W="$(mktemp -d)"
  trap cleanup EXIT
}
# Starts a program in the background and remembers it for the clean-up.
start() { "$@" & PIDS+=($!); }

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# line NAME OURS REF UNIT
line() { awk -v n="$1" -v o="$2" -v r="$3" -v u="$4" \
  'BEGIN { printf "%s ratio=%.3f ours=%s ref=%s unit=%s\n", n, (r > 0 ? o / r : 0), o, r, u }'; }

# The port from the first line of a log that names 127.0.0.1:PORT (the program, the fake
# platforms) or "port N" (the sendfile server).
wait_port() {
  for _ in $(seq 200); do
    local p
    p=$(grep -o -m1 -E '127\.0\.0\.1:[0-9]+|^port [0-9]+' "$1" 2>/dev/null | grep -o -E '[0-9]+$' || true)
    if [ -n "$p" ]; then echo "$p"; return; fi
    sleep 0.05
  done
  echo "no port in $1" >&2; exit 1
}
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
threads() { awk '/^Threads/ { print $2 }' "/proc/$1/status"; }
