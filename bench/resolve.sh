#!/usr/bin/env bash
# Resolve of a song whose own platform answers after a set delay, through the real guard:
# the fakes run in a network namespace on 198.51.100.2 (root needed). Prints our answer
# time against the fake's own delay. Usage: bench/resolve.sh [delay-ms=50] [rounds=20]
set -euo pipefail
cd "$(dirname "$0")/.."
DELAY="${1:-50}"
ROUNDS="${2:-20}"
NS="yorvi-bench-$$"; VH="yb$$h"; VF="yb$$f"; W="$(mktemp -d)"; PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  ip netns pids "$NS" 2>/dev/null | xargs -r kill 2>/dev/null || true
  ip link del "$VH" 2>/dev/null || true; ip netns del "$NS" 2>/dev/null || true; rm -rf "$W"
}
trap cleanup EXIT
ip netns add "$NS"
ip link add "$VH" type veth peer name "$VF"
ip link set "$VF" netns "$NS"
ip addr add 198.51.100.1/24 dev "$VH"; ip link set "$VH" up
ip netns exec "$NS" ip addr add 198.51.100.2/24 dev "$VF"
ip netns exec "$NS" ip link set "$VF" up; ip netns exec "$NS" ip link set lo up
mkdir -p "$W/audio"
ffmpeg -v error -f lavfi -i sine=frequency=440:duration=70 -c:a libmp3lame -b:a 128k "$W/audio/song.mp3"
ip netns exec "$NS" build/fake-platforms -port 80 -bind 198.51.100.2 -public-base http://198.51.100.2 \
  -audio "$W/audio" > "$W/fake.log" 2>&1 &
PIDS+=($!)
sleep 0.5
curl -s -o /dev/null -d "{\"platform\":\"kw-link\",\"kind\":\"delay\",\"ms\":$DELAY}" http://198.51.100.2/__control
YORVI_HOST_ALL=http://198.51.100.2 HOME="$W" build/yorvi-downloader -headless -port 0 > "$W/app.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q "服务已启动" "$W/app.log" && break; sleep 0.1; done
PORT=$(grep -o '127.0.0.1:[0-9]*' "$W/app.log" | head -1 | cut -d: -f2)
URL="http://127.0.0.1:$PORT/api/resolve?source=${SOURCE:-kw}&songmid=${SONGMID:-1001}&title=x"
curl -s -o /dev/null "$URL" # warm-up
best=999999; sum=0
for _ in $(seq "$ROUNDS"); do
  ms=$(curl -s -o /dev/null -w '%{time_total}' "$URL" | awk '{printf "%d", $1 * 1000}')
  sum=$((sum + ms)); [ "$ms" -lt "$best" ] && best=$ms; [ -n "${VERBOSE:-}" ] && echo "$ms"
done
echo "resolve with the own platform answering after ${DELAY} ms: best ${best} ms, mean $((sum / ROUNDS)) ms;"
echo "  beyond the platform's delay: best $((best - DELAY)) ms (one link request, one 512-byte probe, replies)"
