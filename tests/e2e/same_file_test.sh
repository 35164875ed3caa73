#!/usr/bin/env bash
# Two programs downloading one song into one folder: two services, and a service beside the
# command line. The second finds the first's partial file owned and fails with a clear
# error; the first completes with every byte of the audio behind its tag. With the fakes in
# a network namespace (the command line's link check refuses loopback); skips without root.
set -uo pipefail
BIN="$(realpath "$1")"
FAKE="$(realpath "$2")"
FIXTURES="$(realpath "$3")"
HERE="$(cd "$(dirname "$0")" && pwd)"
NS="yorvi-same-$$"
VH="ys$$h"
VF="ys$$f"
source "$HERE/lib.sh"
extra_cleanup() { test_net_cleanup; }
skip() { echo "SKIP: $1"; echo "0 passed, 0 failed, 1 skipped"; exit 0; }
command -v ffmpeg >/dev/null || skip "ffmpeg is not installed"
make_test_net 198.51.100.2 198.51.100.3

mkdir -p "$WORK/audio" "$WORK/home" "$WORK/out" "$WORK/fixtures"
cp -r "$FIXTURES/." "$WORK/fixtures/" # the fake reads them on every request
ffmpeg -v error -f lavfi -i sine=frequency=440:duration=70 -c:a libmp3lame -b:a 128k "$WORK/audio/song.mp3"
ip netns exec "$NS" "$FAKE" -port 80 -bind 198.51.100.2 -public-base http://198.51.100.2 \
  -audio "$WORK/audio" -fixtures "$WORK/fixtures" > "$WORK/fake.log" 2>&1 &
PIDS+=($!)
ip netns exec "$NS" /usr/bin/python3 "$HERE/../tools/slow_audio_server.py" "$WORK/audio" \
  198.51.100.3 80 > "$WORK/slow.log" 2>&1 &
PIDS+=($!)
wait_for 'grep -q "fake platforms on" "$WORK/fake.log" && grep -qx 80 "$WORK/slow.log"' 100
curl -s -m 2 -o /dev/null http://198.51.100.2/__requests || skip "the namespace is not reachable"
export YORVI_HOST_ALL=http://198.51.100.2 HOME="$WORK/home"
PY=/usr/bin/python3
SLOW=http://198.51.100.3/song.mp3?slow=1 # about 3.5 s for the whole song

start_service() { # name: starts a headless service, sets <name>_URL
  "$BIN" -headless -port 0 > "$WORK/$1.out" 2> "$WORK/$1.err" &
  PIDS+=($!)
  wait_for "grep -q 'http://127.0.0.1:' '$WORK/$1.out'" 100
  printf -v "$1_URL" '%s' "$(grep -o 'http://127.0.0.1:[0-9]*' "$WORK/$1.out" | head -1)"
}
order() { # service URL, link: the same song, title and folder every time
  curl -s -H 'Content-Type: application/json' \
    -d "{\"url\":\"$2\",\"title\":\"晴天\",\"singer\":\"周杰伦\",\"saveDir\":\"$WORK/out\",\"checkAudio\":false}" \
    "$1/api/download" | $PY -c 'import json,sys; print(json.load(sys.stdin)["id"])'
}
task_field() { # service URL, task id, field
  curl -s "$1/api/tasks" | $PY -c '
import json, sys
for t in json.load(sys.stdin):
    if t["id"] == sys.argv[1]: print(t.get(sys.argv[2], ""))' "$2" "$3"
}
TARGET="$WORK/out/周杰伦 - 晴天.mp3"
partial_started() { [ -s "$TARGET.downloading" ]; }

start_service A
start_service B
check "two services started" '[ -n "$A_URL" ] && [ -n "$B_URL" ]'

# ---- service beside service ---------------------------------------------------------------
a=$(order "$A_URL" "$SLOW")
wait_for partial_started 100
b=$(order "$B_URL" "$SLOW")
wait_for "[ \"\$(task_field \"\$B_URL\" $b status)\" = error ]" 100
check "the second service's order fails" '[ "$(task_field "$B_URL" "$b" status)" = error ]'
check "with a clear error" '[ "$(task_field "$B_URL" "$b" errorMsg)" = "另一个下载正在写入同一文件" ]'
wait_for "[ \"\$(task_field \"\$A_URL\" $a status)\" = completed ]" 200
check "the first completes" '[ "$(task_field "$A_URL" "$a" status)" = completed ]'
check "with the whole song behind its tag" 'same_mp3_audio "$WORK/audio/song.mp3" "$TARGET"'
check "no partial file left" '[ ! -e "$TARGET.downloading" ]'

# ---- the command line while a service writes the file -------------------------------------
rm -f "$TARGET"
a=$(order "$A_URL" "$SLOW")
wait_for partial_started 100
"$BIN" get -p kw -o "$WORK/out" --no-check --json 晴天 > "$WORK/get.json" 2> "$WORK/get.err"; rc=$?
check "get fails while the service writes the same file" '[ "$rc" = 1 ]'
check "get names the reason" 'grep -q "另一个下载正在写入同一文件" "$WORK/get.json"'
check "get reports no success" '! grep -q "\"event\":\"completed\"" "$WORK/get.json"'
wait_for "[ \"\$(task_field \"\$A_URL\" $a status)\" = completed ]" 200
check "the service completes" '[ "$(task_field "$A_URL" "$a" status)" = completed ]'
check "with the whole song" 'same_mp3_audio "$WORK/audio/song.mp3" "$TARGET"'

# ---- and the other way round: the service orders while get writes ------------------------
rm -f "$TARGET"
echo "$SLOW" > "$WORK/fixtures/kw/anti-228908.txt" # KuWo's 晴天, now slow
"$BIN" get -p kw -o "$WORK/out" --no-check --json 晴天 > "$WORK/get2.json" 2> "$WORK/get2.err" &
getpid=$!
wait_for partial_started 100
b=$(order "$B_URL" "$SLOW")
wait_for "[ \"\$(task_field \"\$B_URL\" $b status)\" = error ]" 100
check "the service's order fails while get writes" '[ "$(task_field "$B_URL" "$b" errorMsg)" = "另一个下载正在写入同一文件" ]'
wait "$getpid"; rc=$?
check "get completes" '[ "$rc" = 0 ] && grep -q "\"event\":\"completed\"" "$WORK/get2.json"'
finish "same file"
