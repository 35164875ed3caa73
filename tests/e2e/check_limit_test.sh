#!/usr/bin/env bash
# The audio check of `check` on FLACs built to make it run long: 16 GB of zeros after the
# audio, 16 GB of padding before it (sparse files, made here), a header claiming 2^36
# samples. It ends within its 10 s limit and never vouches for a file it could not read;
# Ctrl-C ends it within 2 s.
set -uo pipefail
BIN="$(realpath "$1")"
source "$(dirname "$0")/lib.sh"
cd "$WORK"
skip() { echo "SKIP: $1"; exit 0; }
command -v ffmpeg >/dev/null || skip "ffmpeg is not installed"
ffmpeg -v error -y -f lavfi -i anoisesrc=color=pink:amplitude=0.5:duration=24 -ac 2 \
  -sample_fmt s16 song.flac || skip "ffmpeg cannot make a FLAC"

python3 - <<'PY'
import shutil
data = open("song.flac", "rb").read()
# Zeros after the audio: a hole up to 16 GB.
shutil.copy("song.flac", "tail.flac")
with open("tail.flac", "r+b") as f:
    f.truncate(16 << 30)
# 1024 PADDING blocks of 16 MB (holes) after STREAMINFO.
with open("padded.flac", "wb") as f:
    head = bytearray(data[:42])
    last = head[4] & 0x80
    head[4] &= 0x7F
    f.write(head)
    for i in range(1024):
        f.write(bytes([0x81 if (last and i == 1023) else 0x01, 0xFF, 0xFF, 0xFF]))
        f.seek(0xFFFFFF, 1)
    f.write(data[42:])
# A header that claims 2^36 - 1 samples.
claim = bytearray(data)
claim[21] = (claim[21] & 0xF0) | 0x0F
claim[22:26] = b"\xff\xff\xff\xff"
open("claims.flac", "wb").write(claim)
PY

for f in tail padded; do
  start=$(date +%s%N)
  "$BIN" check "$f.flac" > "$f.out" 2> "$f.err"
  status=$?
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  echo "$f.flac: ${ms} ms, status $status"
  check "$f.flac ends within the limit (${ms} ms)" '[ "$ms" -lt 12000 ]'
  check "$f.flac says it ran out of time" 'grep -q "10 秒的时限" "$f.out"'
  check "$f.flac is not vouched for" '! grep -q 音质可信 "$f.out"'
done

"$BIN" check --json song.flac > song.json
"$BIN" check --json claims.flac > claims.json
check "a claimed 2^36 samples keeps the verdict" \
  '[ "$(grep -o "\"verdict\":\"[a-z]*\"" song.json)" = "$(grep -o "\"verdict\":\"[a-z]*\"" claims.json)" ]'

"$BIN" check padded.flac > int.out 2> int.err &
pid=$!
sleep 1
sent=$(date +%s%N)
kill -INT "$pid"
wait "$pid"
status=$?
ms=$(( ($(date +%s%N) - sent) / 1000000 ))
echo "Ctrl-C: ended after ${ms} ms with status $status"
check "Ctrl-C ends the check within 2 s (${ms} ms)" '[ "$ms" -lt 2000 ]'
check "Ctrl-C exits with 130" '[ "$status" = 130 ]'

finish check_limit
