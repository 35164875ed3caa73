#!/usr/bin/env bash
# scripts/demo with the programs of a build folder: a search and a tagged download answer
# through its fakes, and Ctrl-C (SIGINT) leaves neither its network namespace nor its work
# folder behind. Skips (exit 0 with a note) without root, namespaces or ffmpeg, and while
# another demo holds 203.0.113.1.
set -uo pipefail
set -m # the demo in a process group of its own, where SIGINT is not ignored
BUILD="$(realpath "$1")"
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/lib.sh"
skip() { echo "SKIP: $1"; echo "0 passed, 0 failed, 1 skipped"; exit 0; }

[ "$(id -u)" = 0 ] || skip "needs root to create a network namespace"
command -v ip >/dev/null || skip "iproute2 (ip) is not installed"
command -v ffmpeg >/dev/null || skip "ffmpeg is not installed"
[ -x "$BUILD/fake-platforms" ] || skip "no $BUILD/fake-platforms"
ip netns add "yorvi-probe-$$" 2>/dev/null || skip "network namespaces are not available here"
ip netns del "yorvi-probe-$$"
! ip -o addr show | grep -q ' 203\.0\.113\.1/' || skip "203.0.113.1 is taken (a demo running?)"

YORVI_DEMO_BUILD="$BUILD" "$HERE/../../scripts/demo" -headless -port 0 > "$WORK/demo.log" 2>&1 &
DEMO=$!
PIDS+=("$DEMO")
if ! wait_for 'grep -q "服务已启动" "$WORK/demo.log"' 600; then
  cat "$WORK/demo.log"
  exit 1
fi
API="http://$(grep -o '127\.0\.0\.1:[0-9]*' "$WORK/demo.log" | head -1)"
DIR="$(grep -o '/tmp/yorvi-demo\.[A-Za-z0-9]*' "$WORK/demo.log" | head -1)"
check "the namespace is up" 'ip netns list | grep -q "^yorvi-demo-$DEMO "'

hits=$(curl -s -m 30 "$API/api/search?keyword=Jay&source=all" |
  python3 -c 'import json, sys; print(len(json.load(sys.stdin)["list"]))')
check "a search answers from the fakes ($hits hits)" '[ "${hits:-0}" -gt 0 ]'

curl -s -o /dev/null -H 'Content-Type: application/json' --data "{\"url\":\"http://203.0.113.2/audio/song.mp3\",
  \"title\":\"晴天\",\"singer\":\"周杰伦\",\"album\":\"叶惠美\",\"coverUrl\":\"http://203.0.113.3/star/albumcover/500/1.jpg\",
  \"saveDir\":\"$DIR/home/Music/YorViMusic\",\"fileName\":\"晴天\",\"embedCover\":true}" "$API/api/download"
SONG="$DIR/home/Music/YorViMusic/晴天.mp3"
wait_for '[ -f "$SONG" ] && curl -s "$API/api/tasks" | grep -q "\"status\":\"completed\""' 300
tags=$(/usr/bin/python3 "$HERE/../tools/readback.py" "$SONG" 2>/dev/null)
check "the download is tagged with its cover" '[[ "$tags" == *"\"TIT2\": \"晴天\""* && "$tags" == *APIC* ]]'

kill -INT "$DEMO"
wait_for '! kill -0 "$DEMO" 2>/dev/null' 200
wait "$DEMO"
status=$?
check "Ctrl-C ends the demo (status $status)" '[ "$status" = 130 ]'
check "the namespace is gone" '! ip netns list | grep -q "^yorvi-demo-$DEMO "'
check "the host side of the link is gone" '! ip link show "yd${DEMO}h" >/dev/null 2>&1'
check "the work folder is gone" '[ -n "$DIR" ] && [ ! -e "$DIR" ]'
finish "demo"
