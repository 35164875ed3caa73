#!/usr/bin/env bash
# What a headless service holds at rest: resident memory (VmRSS), threads by name and the
# shared libraries mapped, against the same process once its GUI plugin has been loaded (a
# chooser asked for with no display and no session bus). Usage: bench/idle.sh [program]
set -euo pipefail
cd "$(dirname "$0")/.."
BIN="$(realpath "${1:-build/yorvi-downloader}")"
W="$(mktemp -d)"
PID=""
trap '[ -n "$PID" ] && kill "$PID" 2>/dev/null; rm -rf "$W"' EXIT
DISPLAY= WAYLAND_DISPLAY= DBUS_SESSION_BUS_ADDRESS="unix:path=$W/no-bus" HOME="$W" \
  "$BIN" -headless -port 0 >"$W/out" 2>"$W/err" &
PID=$!
for _ in $(seq 100); do grep -q '服务已启动' "$W/out" && break; sleep 0.1; done
BASE="$(grep -o 'http://127.0.0.1:[0-9]*' "$W/out" | head -1)"
curl -s "$BASE/api/config" >/dev/null
sample() { # label
  sleep 2
  local rss threads libs
  rss=$(awk '/^VmRSS:/{print $2}' "/proc/$PID/status")
  threads=$(awk '/^Threads:/{print $2}' "/proc/$PID/status")
  libs=$(grep -o '/[^ ]*\.so[^ ]*' "/proc/$PID/maps" | sort -u | wc -l)
  printf '%-22s %8s kB  %3s threads  %3s libraries\n' "$1" "$rss" "$threads" "$libs"
  eval "${2}_rss=$rss"
}
sample "at rest" rest
echo "threads at rest:"
for t in /proc/$PID/task/*; do cat "$t/comm"; done | sort | uniq -c | sed 's/^/  /'
echo "libraries at rest:"
grep -o '/[^ ]*\.so[^ ]*' "/proc/$PID/maps" | sort -u | sed 's|.*/||' | paste -sd' ' | fold -sw 98 | sed 's/^/  /'
curl -s --max-time 30 "$BASE/api/select-dir" >/dev/null
sample "GUI plugin loaded" gui
awk -v a="$rest_rss" -v b="$gui_rss" 'BEGIN{printf "at rest / with the GUI plugin: %.2f\n", a / b}'
