#!/usr/bin/env bash
# Resolve of a song whose own platform answers after a set delay, through the real guard:
# the fakes run in a network namespace on 198.51.100.2 (root needed). Prints our answer
# time against the fake's own delay, and the time with two earlier candidates hanging, hedged
# against the sequential chain. Usage: bench/resolve.sh [delay-ms=50] [rounds=20]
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
echo "resolve_plain ratio=$(awk "BEGIN{printf \"%.2f\", $best / $DELAY}") ours=$best ref=$DELAY unit=ms"

# Two earlier candidates (the own link and the first cross-platform search) hang past the
# 8 s time-out: the hedged chain against a second program that never hedges.
ctl() { curl -s -m 2 -o /dev/null -X "${2:-POST}" -d "$1" http://198.51.100.2/__control; }
ctl '' DELETE
ctl '{"platform":"kw-link","kind":"hang","ms":20000}'
ctl '{"platform":"kw","kind":"hang","ms":20000}'
YORVI_HEDGE_MS=600000 YORVI_HOST_ALL=http://198.51.100.2 HOME="$W" build/yorvi-downloader \
  -headless -port 0 > "$W/app-seq.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q "服务已启动" "$W/app-seq.log" && break; sleep 0.1; done
SEQ_PORT=$(grep -o '127.0.0.1:[0-9]*' "$W/app-seq.log" | head -1 | cut -d: -f2)
HANG="source=kw&songmid=1001&title=%E6%99%B4%E5%A4%A9&singer=%E5%91%A8%E6%9D%B0%E4%BC%A6"
ours=$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$PORT/api/resolve?$HANG" |
  awk '{printf "%d", $1 * 1000}')
ref=$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$SEQ_PORT/api/resolve?$HANG" |
  awk '{printf "%d", $1 * 1000}')
echo "resolve_two_hanging ratio=$(awk "BEGIN{printf \"%.2f\", $ours / $ref}") ours=$ours ref=$ref unit=ms"
