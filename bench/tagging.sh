#!/usr/bin/env bash
# Tag writing against the physical floor (cp of the same file, renamed over it) and against peer taggers,
# in one run: a 100 MB MP3 with a 500 KB cover (mutagen, id3v2) and a 30 MB FLAC (metaflac).
# Prints seconds and ratios; not a pass/fail test. Needs build/bench/bench_tag (scripts/build).
# Usage: bench/tagging.sh
set -euo pipefail
cd "$(dirname "$0")/.."
command -v id3v2 >/dev/null || apt-get install -y -qq id3v2 >/dev/null
TOOL=build/bench/bench_tag
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
# Audio that does not compress: random bytes behind a valid first frame header.
{ printf '\xff\xfb\x90\x00'; head -c $((100 * 1024 * 1024)) /dev/urandom; } > "$W/src.mp3"
head -c $((500 * 1024)) /dev/urandom > "$W/noise"
{ printf '\xff\xd8\xff\xe0'; cat "$W/noise"; } > "$W/cover.jpg"
ffmpeg -v error -y -f lavfi -i "anoisesrc=d=170:c=pink:r=44100" -c:a flac "$W/src.flac"
ffmpeg -v error -y -f lavfi -i testsrc=s=800x800 -frames:v 1 "$W/cover.png"
t() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc; }
best() { local b=999 x; for _ in 1 2 3; do x=$("$@"); b=$(echo "if ($x < $b) $x else $b" | bc); done; echo "$b"; }
fresh() { cp "$W/src.$1" "$W/work.$1"; sync; }
# The floor of replacing a file by a rewritten copy: copy it, rename the copy over it.
replace_floor() { cp "$1" "$1.copy" && mv "$1.copy" "$1"; }
mp3_cp() { fresh mp3; t replace_floor "$W/work.mp3"; }
mp3_ours() { fresh mp3; t "$TOOL" "$W/work.mp3" "$W/cover.jpg"; }
mp3_mutagen() {
  fresh mp3
  t /usr/bin/python3 -c 'import sys
from mutagen.id3 import ID3, TIT2, TPE1, TALB, USLT, SYLT, APIC, Encoding
f = ID3(); f.add(TIT2(encoding=Encoding.UTF16, text="Title")); f.add(TPE1(encoding=Encoding.UTF16, text="Singer"))
f.add(TALB(encoding=Encoding.UTF16, text="Album")); f.add(USLT(encoding=Encoding.UTF16, lang="chi", text="x"))
f.add(SYLT(encoding=Encoding.UTF16, lang="chi", format=2, type=1, text=[("line one", 1000)]))
f.add(APIC(encoding=0, mime="image/jpeg", type=3, data=open(sys.argv[2], "rb").read()))
f.save(sys.argv[1], v2_version=3, padding=lambda info: 0)' "$W/work.mp3" "$W/cover.jpg"
}
mp3_id3v2() { fresh mp3; t id3v2 --id3v2-only -t Title -a Singer -A Album "$W/work.mp3"; }
flac_cp() { fresh flac; t replace_floor "$W/work.flac"; }
flac_ours() { fresh flac; t "$TOOL" "$W/work.flac" "$W/cover.png"; }
flac_metaflac() {
  fresh flac
  t metaflac --remove --block-type=VORBIS_COMMENT,PICTURE --dont-use-padding --set-tag=TITLE=Title \
    --set-tag=ARTIST=Singer --set-tag=ALBUM=Album --import-picture-from="$W/cover.png" "$W/work.flac"
}
cp_m=$(best mp3_cp); ours_m=$(best mp3_ours); mut=$(best mp3_mutagen); idv=$(best mp3_id3v2)
echo "MP3 100 MB + 500 KB cover: cp+rename ${cp_m}s, ours ${ours_m}s ($(echo "scale=2; $ours_m / $cp_m" | bc) x cp; aim <= 1.2),"
echo "  mutagen ${mut}s ($(echo "scale=2; $mut / $ours_m" | bc) x ours), id3v2 (text frames only) ${idv}s ($(echo "scale=2; $idv / $ours_m" | bc) x ours)"
cp_f=$(best flac_cp); ours_f=$(best flac_ours); mf=$(best flac_metaflac)
echo "FLAC $(du -m "$W/src.flac" | cut -f1) MB + 800x800 PNG: cp+rename ${cp_f}s, ours ${ours_f}s ($(echo "scale=2; $ours_f / $cp_f" | bc) x cp), metaflac ${mf}s ($(echo "scale=2; $mf / $ours_f" | bc) x ours)"
