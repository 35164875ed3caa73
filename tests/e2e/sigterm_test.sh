#!/usr/bin/env bash
# SIGTERM to the headless program during three transfers: it ends within 2 s and leaves no
# temporary file and no partial file behind.
set -uo pipefail
BIN="$(realpath "$1")"
TOOLS="$(cd "$(dirname "$0")/../tools" && pwd)"
source "$(dirname "$0")/lib.sh"
cd "$WORK"
export HOME="$WORK/home"
mkdir -p "$HOME" media music
export YORVI_HOST_ALL=http://127.0.0.1:1

python3 -c 'import os; open("media/a.mp3", "wb").write(b"\xff\xfb\x90\x00" + os.urandom(3000000))'
python3 "$TOOLS/slow_audio_server.py" media > audio.port 2>/dev/null &
PIDS+=($!)
wait_for '[ -s audio.port ]' 50
aport=$(head -1 audio.port)

"$BIN" -headless -port 0 > out.txt 2> err.txt &
pid=$!
PIDS+=($pid)
wait_for 'grep -q 服务已启动 out.txt' 100
port=$(grep -o 'http://127.0.0.1:[0-9]*' out.txt | head -1 | sed 's/.*://')
for n in 1 2 3; do
  curl -s -o /dev/null -X POST "http://127.0.0.1:$port/api/download" \
    -H 'Content-Type: application/json' \
    -d "{\"url\":\"http://127.0.0.1:$aport/a.mp3?slow=1\",\"format\":\"mp3\",\"saveDir\":\"$WORK/music\",\"fileName\":\"song$n\"}"
done
check "three transfers under way" 'wait_for "[ \$(ls music/*.downloading 2>/dev/null | wc -l) = 3 ]" 50'

start=$(date +%s%N)
kill -TERM "$pid"
ended=no
for _ in $(seq 40); do
  if ! kill -0 "$pid" 2>/dev/null; then ended=yes; break; fi
  sleep 0.05
done
wait "$pid" 2>/dev/null
rc=$?
elapsed=$((($(date +%s%N) - start) / 1000000))
echo "ended after ${elapsed} ms with status $rc"
check "ends within 2 s" '[ $ended = yes ] && [ $elapsed -lt 2000 ]'
check "exit status 0" '[ $rc = 0 ]'
check "no temporary file left" '[ -z "$(ls -A music | grep -E "\.downloading$|\.yorvi-tmp$|^\.yorvi-tag-.*\.tmp$")" ]'
check "no partial file at a final path" '[ -z "$(ls -A music)" ]'
finish "sigterm"
