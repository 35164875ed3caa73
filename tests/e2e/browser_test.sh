#!/usr/bin/env bash
# The web page in Debian's Chromium, driven by Playwright as a user would, against the built
# program and the fake platforms. The fakes run in a network namespace of their own on a
# TEST-NET addresses (198.51.100.2; a slow server on .3), which the public-address guard treats
# as public, so links
# from scripts and the service are probed as they would be on the internet. Screenshots of
# every view land in OUTDIR. Skips (exit 0 with a note) without root, namespaces or Chromium.
set -uo pipefail
BIN="$(realpath "$1")"
FAKE="$(realpath "$2")"
FIXTURES="$(realpath "$3")"
OUTDIR="$4"
HERE="$(cd "$(dirname "$0")" && pwd)"
NS="yorvi-web-$$"
VH="yw$$h"
VF="yw$$f"
source "$HERE/lib.sh"
extra_cleanup() { test_net_cleanup; }
skip() { echo "SKIP: $1"; echo "0 passed, 0 failed, 1 skipped"; exit 0; }

CHROMIUM="${CHROMIUM:-/usr/bin/chromium}"
[ -x "$CHROMIUM" ] || skip "Chromium is not installed ($CHROMIUM)"
[ -d "$HERE/../../frontend/node_modules/playwright-core" ] || skip "playwright-core is not installed"
command -v ffmpeg >/dev/null || skip "ffmpeg is not installed"
make_test_net 198.51.100.2 198.51.100.3 # .3: the slow server (links use port 80)

mkdir -p "$WORK/audio" "$WORK/app" "$WORK/home" "$OUTDIR"
ffmpeg -v error -f lavfi -i sine=frequency=440:duration=70 -c:a libmp3lame -b:a 128k "$WORK/audio/song.mp3"
ffmpeg -v error -f lavfi -i sine=frequency=440:duration=5 -c:a libmp3lame -b:a 128k "$WORK/audio/preview.mp3"
ffmpeg -v error -f lavfi -i anoisesrc=d=20:c=pink:r=44100 -c:a flac "$WORK/audio/song.flac"
n=0
for colours in 0x0284c7:0x7c3aed 0x16a34a:0x38bdf8 0xf59e0b:0xdb2777 0x0f172a:0x64748b; do
  n=$((n + 1))
  ffmpeg -v error -f lavfi -i "gradients=s=500x500:c0=${colours%:*}:c1=${colours#*:}:seed=$n" \
    -frames:v 1 "$WORK/audio/cover-$n.jpg"
done

ip netns exec "$NS" "$FAKE" -port 80 -bind 198.51.100.2 -public-base http://198.51.100.2 \
  -audio "$WORK/audio" -fixtures "$FIXTURES" > "$WORK/fake.log" 2>&1 &
PIDS+=($!)
ip netns exec "$NS" /usr/bin/python3 "$HERE/../tools/slow_audio_server.py" "$WORK/audio" \
  198.51.100.3 80 > "$WORK/trickle.log" 2>&1 &
PIDS+=($!)
wait_for 'grep -q "fake platforms on" "$WORK/fake.log" && grep -qx 80 "$WORK/trickle.log"' 100
curl -s -m 2 -o /dev/null http://198.51.100.2/__requests || skip "the namespace is not reachable"

# The shipped script stands beside the program's working folder, as it does for a user.
cp "$HERE/browser/builtin-source.js" "$WORK/app/OrvathSVIP音源v1.3.0.protected.js"
# KuWo pictures come from the slow server, which answers real JPEG files.
(cd "$WORK/app" && YORVI_HOST_ALL=http://198.51.100.2 YORVI_HOST_KUWO_IMAGE=http://198.51.100.3 \
  HOME="$WORK/home" \
  exec "$BIN" -headless -port 0) > "$WORK/app.log" 2>&1 &
PIDS+=($!)
wait_for 'grep -q "服务已启动" "$WORK/app.log"' 100 || { cat "$WORK/app.log"; exit 1; }
PORT=$(grep -o '127.0.0.1:[0-9]*' "$WORK/app.log" | head -1 | cut -d: -f2)

API="http://127.0.0.1:$PORT" FAKE="http://198.51.100.2" TRICKLE="http://198.51.100.3" \
  OUT="$OUTDIR" APPDIR="$WORK/app" HOMEDIR="$WORK/home" CHROMIUM="$CHROMIUM" \
  node "$HERE/browser/run.mjs"
status=$?
[ "$status" = 0 ] || { echo "--- program log"; tail -n 40 "$WORK/app.log"; }
exit "$status"
