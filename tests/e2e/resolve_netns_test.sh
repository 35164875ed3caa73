#!/usr/bin/env bash
# The resolve chain and the audio probe end to end, through the public-address guard.
# The fake platforms run in a network namespace of their own on a TEST-NET address
# (198.51.100.2, port 80), which the guard treats as public; the program is pointed at
# them with YORVI_HOST_ALL. Skips (exit 0 with a note) where namespaces cannot be made.
set -uo pipefail
BIN="$(realpath "$1")"
FAKE="$(realpath "$2")"
FIXTURES="$(realpath "$3")"
NS="yorvi-e2e-$$"
VH="yv$$h"
VF="yv$$f"
source "$(dirname "$0")/lib.sh"
extra_cleanup() { test_net_cleanup; }
skip() { echo "SKIP: $1"; echo "0 passed, 0 failed, 1 skipped"; exit 0; }

command -v ffmpeg >/dev/null || skip "ffmpeg is not installed"
make_test_net 198.51.100.2

# Real audio, made here: a full-length MP3, a preview clip, a FLAC and an M4A.
mkdir -p "$WORK/audio"
ffmpeg -v error -f lavfi -i sine=frequency=440:duration=70 -c:a libmp3lame -b:a 128k "$WORK/audio/song.mp3"
ffmpeg -v error -f lavfi -i sine=frequency=440:duration=5 -c:a libmp3lame -b:a 128k "$WORK/audio/preview.mp3"
ffmpeg -v error -f lavfi -i anoisesrc=d=20:c=pink:r=44100 -c:a flac "$WORK/audio/song.flac"
ffmpeg -v error -f lavfi -i sine=frequency=440:duration=60 -c:a aac -b:a 128k "$WORK/audio/song.m4a"

ip netns exec "$NS" "$FAKE" -port 80 -bind 198.51.100.2 -public-base http://198.51.100.2 \
  -audio "$WORK/audio" -fixtures "$FIXTURES" > "$WORK/fake.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do grep -q "fake platforms on" "$WORK/fake.log" && break; sleep 0.1; done
curl -s -m 2 -o /dev/null http://198.51.100.2/__requests || skip "the namespace is not reachable"

YORVI_HOST_ALL=http://198.51.100.2 HOME="$WORK" "$BIN" -headless -port 0 > "$WORK/app.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q "服务已启动" "$WORK/app.log" && break; sleep 0.1; done
PORT=$(grep -o '127.0.0.1:[0-9]*' "$WORK/app.log" | head -1 | cut -d: -f2)
API="http://127.0.0.1:$PORT"

resolve() { curl -s -m 60 -w '\n%{http_code}' "$API/api/resolve?$1"; }
probe() {
  curl -s -m 20 -w '\n%{http_code}' -H 'Content-Type: application/json' -H "Origin: $API" \
    -d "{\"url\":\"$1\"}" "$API/api/probe-audio"
}
T=$(printf '%s' '晴天' | od -An -tx1 | tr -d ' \n' | sed 's/../%&/g')
S=$(printf '%s' '周杰伦' | od -An -tx1 | tr -d ' \n' | sed 's/../%&/g')

r=$(resolve "source=kw&songmid=1001&title=x&quality=320k")
check "own platform: KuWo link (server ignores Range)" '[ "$(tail -1 <<<"$r")" = 200 ] && grep -q "\"url\":\"http://198.51.100.2/norange/song.mp3\",\"quality\":\"320k\",\"format\":\"mp3\",\"resolver\":\"酷我直链\"" <<<"$r"'
r=$(resolve "source=kg&songmid=PAIDHASH&title=$T&singer=$S&quality=128")
check "VIP refusal, then the KuWo match" '[ "$(tail -1 <<<"$r")" = 200 ] && grep -q "\"url\":\"http://198.51.100.2/audio/song.mp3\",\"quality\":\"128k\",\"format\":\"mp3\",\"resolver\":\"酷我直链\"" <<<"$r"'
r=$(resolve "source=kw&songmid=1002&title=%E9%A2%84%E8%A7%88")
check "preview-sized file: restricted message" '[ "$(tail -1 <<<"$r")" = 404 ] && grep -q "《预览》暂无可下载的完整音源（VIP / 付费或版权限制），可换其他版本试试" <<<"$r"'
r=$(resolve "source=wy&songmid=999&title=zzz")
check "NetEase outer address to an HTML page" '[ "$(tail -1 <<<"$r")" = 404 ] && grep -q "暂未找到《zzz》可用的音源直链" <<<"$r"'
r=$(resolve "source=wy&songmid=186016&title=zzz")
check "NetEase outer address redirecting to the file" '[ "$(tail -1 <<<"$r")" = 200 ] && grep -q "\"url\":\"http://198.51.100.2/song/media/outer/url?id=186016.mp3\".*\"resolver\":\"网易云直链\"" <<<"$r"'
r=$(resolve "source=kg&songmid=B2C1A3F4E5D6C7B8A9F0E1D2C3B4A596&title=x")
check "FLAC behind a 320k label" '[ "$(tail -1 <<<"$r")" = 200 ] && grep -q "\"quality\":\"flac\",\"format\":\"flac\",\"resolver\":\"酷狗直链\"" <<<"$r"'
r=$(resolve "source=kw&songmid=1003&title=zzz")
check "M4A candidate refused" '[ "$(tail -1 <<<"$r")" = 404 ]'

r=$(probe "http://198.51.100.2/audio/song.flac")
check "probe endpoint: FLAC" '[ "$(head -1 <<<"$r")" = "{\"format\":\"flac\"}" ] && [ "$(tail -1 <<<"$r")" = 200 ]'
r=$(probe "http://198.51.100.2/hop/4")
check "five redirects are followed" '[ "$(head -1 <<<"$r")" = "{\"format\":\"mp3\"}" ]'
r=$(probe "http://198.51.100.2/hop/5")
check "a sixth redirect is refused" '[ "$(tail -1 <<<"$r")" = 502 ] && grep -q "音频探测网络失败或超时" <<<"$r"'
r=$(probe "http://198.51.100.2/to-private")
check "a redirect to a private address is refused" '[ "$(tail -1 <<<"$r")" = 502 ]'
start=$(date +%s)
r=$(probe "http://198.51.100.2/stall.mp3")
took=$(( $(date +%s) - start ))
check "a server that stalls after its headers costs at most the 5 s budget" '[ "$(tail -1 <<<"$r")" = 502 ] && [ "$took" -le 7 ]'
before=$(curl -s http://198.51.100.2/__requests | grep -o '"target"' | wc -l)
for link in "http://127.0.0.1/a.mp3" "http://10.0.0.1/a.mp3" "http://localhost/a.mp3"; do
  start=$(date +%s%N)
  r=$(probe "$link")
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  check "refused without a connection: $link" '[ "$(tail -1 <<<"$r")" = 502 ] && grep -q "音频探测网络失败或超时" <<<"$r" && [ "$ms" -lt 1500 ]'
done
after=$(curl -s http://198.51.100.2/__requests | grep -o '"target"' | wc -l)
check "the fake saw none of the refused links" '[ "$((after - before))" = 0 ]'

# Hedged resolution. The own link and the first cross-platform search hang past the 8 s
# time-out: the answer is the chain's answer in order (the same as a second program that
# never hedges gives), well before two time-outs have passed.
control() { curl -s -m 2 -o /dev/null -X "${2:-POST}" -d "$1" http://198.51.100.2/__control; }
control '{"platform":"kw-link","kind":"hang","ms":20000}'
control '{"platform":"kw","kind":"hang","ms":20000}'
start=$(date +%s)
r=$(resolve "source=kw&songmid=1001&title=$T&singer=$S&quality=128")
took=$(( $(date +%s) - start ))
check "hedged: two hanging candidates, a later one answers within about one time-out" '[ "$(tail -1 <<<"$r")" = 200 ] && [ "$took" -le 12 ]'
hedged=$(head -1 <<<"$r")
YORVI_HEDGE_MS=600000 YORVI_HOST_ALL=http://198.51.100.2 HOME="$WORK" "$BIN" -headless -port 0 \
  > "$WORK/app-seq.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q "服务已启动" "$WORK/app-seq.log" && break; sleep 0.1; done
SEQ="http://127.0.0.1:$(grep -o '127.0.0.1:[0-9]*' "$WORK/app-seq.log" | head -1 | cut -d: -f2)"
sequential=$(curl -s -m 60 "$SEQ/api/resolve?source=kw&songmid=1001&title=$T&singer=$S&quality=128")
check "hedged answer equals the sequential chain's" '[ -n "$hedged" ] && [ "$hedged" = "$sequential" ]'
control '' DELETE
# The own link answers late (after the hedge delay) while a later candidate is quicker: the
# own link still wins.
control '{"platform":"kw-link","kind":"delay","ms":3000}'
r=$(resolve "source=kw&songmid=1001&title=$T&singer=$S&quality=320k")
check "an earlier candidate that passes late wins over a later quicker one" '[ "$(tail -1 <<<"$r")" = 200 ] && grep -q "\"url\":\"http://198.51.100.2/norange/song.mp3\".*\"resolver\":\"酷我直链\"" <<<"$r"'
control '' DELETE

# An expired link (404) of an order with a song: the engine asks the resolve chain again and
# downloads the fresh link's audio.
mkdir -p "$WORK/music"
curl -s -o /dev/null -H 'Content-Type: application/json' -H "Origin: $API" \
  -d "{\"url\":\"http://198.51.100.2/audio/gone.mp3\",\"format\":\"mp3\",\"saveDir\":\"$WORK/music\",\"fileName\":\"renewed\",\"title\":\"x\",\"source\":\"kw\",\"songmid\":\"5001\"}" \
  "$API/api/download"
for _ in $(seq 300); do
  curl -s "$API/api/tasks" | grep -q '"status":"\(completed\|error\)"' && break
  sleep 0.1
done
tasks=$(curl -s "$API/api/tasks")
same=$(python3 - "$WORK/audio/song.mp3" "$WORK/music/renewed.mp3" <<'PY'
import sys
def frames(path):
    try:
        data = open(path, "rb").read()
    except OSError:
        return None
    if data[:3] == b"ID3":
        size = 0
        for b in data[6:10]:
            size = (size << 7) | (b & 0x7F)
        data = data[10 + size:]
    return data
a, b = frames(sys.argv[1]), frames(sys.argv[2])
print("yes" if a is not None and a == b else "no")
PY
)
check "expired link renewed through the resolve chain" 'grep -q "\"status\":\"completed\"" <<<"$tasks" && [ "$same" = yes ]'
finish
