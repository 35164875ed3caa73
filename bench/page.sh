#!/usr/bin/env bash
# The web page's downloads view while five of 200 downloads run: long tasks and main-thread
# time of each once-a-second refresh, in Debian's Chromium driven by playwright-core, against
# the built program on loopback (bench/page.mjs says what each line compares). The downloads
# come from tests/tools/slow_audio_server.py, which keeps five of them running throughout.
# Usage: bench/page.sh [refreshes=15]
set -euo pipefail
cd "$(dirname "$0")/.."
REFRESHES="${1:-15}"
B="${B:-build}"
CHROMIUM="${CHROMIUM:-/usr/bin/chromium}"
for need in "$CHROMIUM" frontend/node_modules/playwright-core; do
  [ -e "$need" ] || { echo "page.sh: $need missing (scripts/setup, npm ci in frontend/)" >&2; exit 0; }
done
command -v ffmpeg >/dev/null || { echo "page.sh: ffmpeg missing (scripts/setup)" >&2; exit 1; }

source bench/lib.sh
bench_workdir
mkdir -p "$W/audio" "$W/home" "$W/dl"
ffmpeg -v error -f lavfi -i sine=frequency=440:duration=180 -c:a libmp3lame -b:a 128k "$W/audio/long.mp3"
ffmpeg -v error -f lavfi -i sine=frequency=440:duration=1 -c:a libmp3lame -b:a 128k "$W/audio/short.mp3"

start /usr/bin/python3 tests/tools/slow_audio_server.py "$W/audio" > "$W/slow.log"
for _ in $(seq 100); do [ -s "$W/slow.log" ] && break; sleep 0.05; done
SLOW="http://127.0.0.1:$(head -1 "$W/slow.log")"

HOME="$W/home" start "$B/yorvi-downloader" -headless -port 0 > "$W/app.log" 2> "$W/app.err"
API="http://127.0.0.1:$(wait_port "$W/app.log")"

API="$API" SLOW="$SLOW" DL="$W/dl" REFRESHES="$REFRESHES" CHROMIUM="$CHROMIUM" node bench/page.mjs
