#!/usr/bin/env bash
# Kills the headless program with SIGKILL at random points of a transfer and its tagging,
# 20 times, and checks that the final path holds nothing, the previous complete file or
# the complete new audio (tagged or not), never a part of it.
set -uo pipefail
BIN="$(realpath "$1")"
TOOLS="$(cd "$(dirname "$0")/../tools" && pwd)"
source "$(dirname "$0")/lib.sh"
cd "$WORK"
export HOME="$WORK/home"
mkdir -p "$HOME" media
export YORVI_HOST_ALL=http://127.0.0.1:1 # look-ups never leave the machine

# 1.5 MB of new audio (about 0.5 s to send), an older complete file, a cover picture.
python3 - <<'PY'
import random
r = random.Random(7)
open("media/new.mp3", "wb").write(b"\xff\xfb\x90\x00" + r.randbytes(1500000))
open("media/old.mp3", "wb").write(b"\xff\xfb\x90\x00" + r.randbytes(400000))
open("media/cover.jpg", "wb").write(b"\xff\xd8\xff\xe0" + r.randbytes(5000))
PY
python3 "$TOOLS/slow_audio_server.py" media > audio.port 2>/dev/null &
PIDS+=($!)
wait_for '[ -s audio.port ]' 50
aport=$(head -1 audio.port)

wait_banner() { # file -> port
  for _ in $(seq 100); do
    if grep -q '服务已启动' "$1" 2>/dev/null; then
      grep -o 'http://127.0.0.1:[0-9]*' "$1" | head -1 | sed 's/.*://'
      return
    fi
    sleep 0.05
  done
}

declare -A seen
for run in $(seq 20); do
  dir="$WORK/run$run"
  mkdir -p "$dir"
  previous=no
  if [ $((run % 2)) = 0 ]; then
    cp media/old.mp3 "$dir/song.mp3"
    previous=yes
  fi
  "$BIN" -headless -port 0 > "run$run.out" 2> "run$run.err" &
  pid=$!
  port=$(wait_banner "run$run.out")
  curl -s -o /dev/null -X POST "http://127.0.0.1:$port/api/download" \
    -H 'Content-Type: application/json' \
    -d "{\"url\":\"http://127.0.0.1:$aport/new.mp3\",\"format\":\"mp3\",\"saveDir\":\"$dir\",
         \"fileName\":\"song\",\"title\":\"T\",\"singer\":\"S\",\"embedCover\":true,
         \"coverUrl\":\"http://127.0.0.1:$aport/cover.jpg?delay=300\"}"
  # Anywhere from the first bytes to the end of tagging (about 0.9 s in all).
  sleep "$(python3 -c "import random; print(random.uniform(0.05, 1.1))")"
  kill -9 "$pid"
  wait "$pid" 2>/dev/null
  verdict=$(python3 - "$dir/song.mp3" "$previous" <<'PY'
import os, sys
path, previous = sys.argv[1], sys.argv[2] == "yes"
if not os.path.exists(path):
    print("nothing" if not previous else "BAD: previous file lost"); sys.exit()
data = open(path, "rb").read()
if data == open("media/old.mp3", "rb").read():
    print("previous"); sys.exit()
new = open("media/new.mp3", "rb").read()
if data == new:
    print("new untagged"); sys.exit()
if data[:3] == b"ID3":
    size = 0
    for b in data[6:10]:
        size = (size << 7) | (b & 0x7F)
    if data[10 + size:] == new:
        print("new tagged"); sys.exit()
print("BAD: %d bytes that are neither file" % len(data))
PY
)
  seen[$verdict]=$((${seen[$verdict]:-0} + 1))
  check "run $run: $verdict" '[[ "$verdict" != BAD* ]]'
done
for k in "${!seen[@]}"; do echo "$k: ${seen[$k]}"; done
finish "crash"
