#!/usr/bin/env bash
# The subcommands (search, get, playlist, check) as a user runs them in a terminal or a script,
# against the fake platforms in a network namespace on TEST-NET addresses (the probe refuses
# loopback): tables and JSON, downloads on each platform with their tags read back by other
# tools, quality fall-back, playlists, --skip-existing without link requests, exit statuses,
# Ctrl-C mid-transfer, and output on a terminal and through a pipe. Skips without root or
# namespaces.
set -uo pipefail
BIN="$(realpath "$1")"
FAKE="$(realpath "$2")"
FIXTURES="$(realpath "$3")"
HERE="$(cd "$(dirname "$0")" && pwd)"
NS="yorvi-cli-$$"
VH="yc$$h"
VF="yc$$f"
source "$HERE/lib.sh"
extra_cleanup() { test_net_cleanup; }
skip() { echo "SKIP: $1"; echo "0 passed, 0 failed, 1 skipped"; exit 0; }
command -v ffmpeg >/dev/null || skip "ffmpeg is not installed"
command -v script >/dev/null || skip "script (util-linux) is not installed"
make_test_net 198.51.100.2 198.51.100.3

mkdir -p "$WORK/audio" "$WORK/home" "$WORK/fixtures"
ffmpeg -v error -f lavfi -i sine=frequency=440:duration=70 -c:a libmp3lame -b:a 128k "$WORK/audio/song.mp3"
ffmpeg -v error -f lavfi -i anoisesrc=d=20:c=pink:r=44100 -ac 2 -c:a flac "$WORK/audio/song.flac"
ffmpeg -v error -f lavfi -i testsrc=s=500x500 -frames:v 1 "$WORK/audio/cover-1.jpg"
# A copy of the fixtures: the fake reads them on every request, so a test can change a link.
cp -r "$FIXTURES/." "$WORK/fixtures/"
ip netns exec "$NS" "$FAKE" -port 80 -bind 198.51.100.2 -public-base http://198.51.100.2 \
  -audio "$WORK/audio" -fixtures "$WORK/fixtures" > "$WORK/fake.log" 2>&1 &
PIDS+=($!)
ip netns exec "$NS" /usr/bin/python3 "$HERE/../tools/slow_audio_server.py" "$WORK/audio" \
  198.51.100.3 80 > "$WORK/trickle.log" 2>&1 &
PIDS+=($!)
wait_for 'grep -q "fake platforms on" "$WORK/fake.log" && grep -qx 80 "$WORK/trickle.log"' 100
curl -s -m 2 -o /dev/null http://198.51.100.2/__requests || skip "the namespace is not reachable"
# KuWo pictures come from the slow server, which answers real JPEG files.
export YORVI_HOST_ALL=http://198.51.100.2 YORVI_HOST_KUWO_IMAGE=http://198.51.100.3 \
  HOME="$WORK/home" NO_COLOR=
PY=/usr/bin/python3
cli() { "$BIN" "$@"; }
# Requests the fake received whose path fetches a link or audio.
link_requests() {
  curl -s http://198.51.100.2/__requests | $PY -c '
import json, sys
paths = ("/anti.s", "/app/i/getSongInfo.php", "/song/media/outer/url", "/audio/")
print(sum(1 for r in json.load(sys.stdin) if r["target"].startswith(paths)))'
}
tag_title() { $PY -c 'import mutagen, sys; print(mutagen.File(sys.argv[1], easy=True)["title"][0])' "$1"; }
has_picture() { $PY -c 'import mutagen, sys
f = mutagen.File(sys.argv[1])
sys.exit(0 if getattr(f, "pictures", None) or any(k.startswith("APIC") for k in (f.tags or {})) else 1)' "$1"; }

# ---- search: an aligned table, JSON, the interactive pick ----------------------------------
cli search -p all Jay > "$WORK/table.txt" 2> "$WORK/table.err"; rc=$?
check "search exits 0" '[ "$rc" = 0 ]'
check "table header" 'head -1 "$WORK/table.txt" | grep -q "^#  *Platform  *Title  *Singer"'
check "numbered rows" 'grep -q "^1  " "$WORK/table.txt" && grep -q "^2  " "$WORK/table.txt"'
# CJK text is two columns wide: every row's Singer column starts at the header's column.
check "columns aligned by display width" "$PY - \"\$WORK/table.txt\" <<'PYEOF'
import sys, unicodedata
def width(s): return sum(2 if unicodedata.east_asian_width(c) in 'WF' else 1 for c in s)
lines = open(sys.argv[1], encoding='utf-8').read().splitlines()
head = lines[0]; col = width(head[:head.index('Singer')])
ok = all(width(l[:l.index('周杰伦')]) == col for l in lines[1:] if '周杰伦' in l)
sys.exit(0 if ok and len(lines) > 3 else 1)
PYEOF"
COLUMNS=50 script -qfec "$BIN search -p kw Jay </dev/null" /dev/null > "$WORK/narrow.txt" 2>&1
check "cut to the terminal width" "$PY -c '
import sys, unicodedata, re
def width(s): return sum(2 if unicodedata.east_asian_width(c) in \"WF\" else 1 for c in s)
rows = [re.sub(r\"\x1b\[[0-9;]*[A-Za-z]\", \"\", l).rstrip(\"\r\n\") for l in open(\"$WORK/narrow.txt\", encoding=\"utf-8\")]
rows = [r for r in rows if r[:1].isdigit()]
sys.exit(0 if rows and max(width(r) for r in rows) <= 50 else 1)'"
cli search -p kw --json Jay > "$WORK/search.json"; rc=$?
check "search --json" '[ "$rc" = 0 ] && $PY -c "import json,sys; d=json.load(open(sys.argv[1])); sys.exit(0 if d[\"list\"] and d[\"list\"][0][\"source\"]==\"kw\" else 1)" "$WORK/search.json"'
# On a terminal without --download it asks; an empty answer downloads nothing.
printf '\n' | script -qfec "$BIN search -p kw -o $WORK/asked Jay" /dev/null > "$WORK/ask.txt" 2>&1
check "asks which rows on a terminal" 'grep -q "Download which rows" "$WORK/ask.txt" && [ ! -d "$WORK/asked" ] || [ -z "$(ls -A "$WORK/asked" 2>/dev/null)" ]'

# ---- get on each platform, tags read back by mutagen/ffprobe -------------------------------
for p in kw kg wy tx; do
  out="$WORK/get-$p"
  cli get -p "$p" -o "$out" --json 晴天 > "$WORK/get-$p.json" 2> "$WORK/get-$p.err"; rc=$?
  file=$($PY -c 'import json,sys
for l in open(sys.argv[1]):
    e = json.loads(l)
    if e["event"] == "completed": print(e["path"])' "$WORK/get-$p.json")
  check "get -p $p exits 0" '[ "$rc" = 0 ]'
  check "get -p $p wrote a tagged file" '[ -f "$file" ] && [ -n "$(tag_title "$file")" ]'
  check "get -p $p reported the audio check" 'grep -q "\"audioCheck\":{\"state\":\"done\"" "$WORK/get-$p.json"'
  check "get -p $p: nothing but JSON on stdout" "$PY -c 'import json,sys; [json.loads(l) for l in open(sys.argv[1])]' \"\$WORK/get-$p.json\""
done
check "the kw file is named by the default pattern" '[ -f "$WORK/get-kw/周杰伦 - 晴天.mp3" ]'

# ---- search --download, the name pattern, no cover, .lrc -----------------------------------
cli search -p kw --download 1,4 -o "$WORK/picked" --name '{name} ({album})' --lrc --no-cover Jay > /dev/null 2> "$WORK/picked.err"; rc=$?
check "search --download 1,4" '[ "$rc" = 0 ] && [ -f "$WORK/picked/晴天 (Jay 精选 01).mp3" ] && [ -f "$WORK/picked/稻香 (Jay 精选 03).mp3" ]'
check "only the named rows" '[ "$(ls "$WORK/picked" | grep -c "\.mp3$")" = 2 ]'
check "--lrc beside the song that has a lyric" '[ -s "$WORK/picked/晴天 (Jay 精选 01).lrc" ]'
check "--no-cover: no picture" '! has_picture "$WORK/picked/稻香 (Jay 精选 03).mp3"'
check "covers by default" 'has_picture "$WORK/get-kw/周杰伦 - 晴天.mp3"'

# ---- quality fall-back: flac asked, a song that has none -----------------------------------
cli get -p kw -q flac -o "$WORK/fallback" --json 七里香 > "$WORK/fallback.json" 2>&1; rc=$?
check "flac falls back to a lower quality" '[ "$rc" = 0 ] && grep -q "\"event\":\"completed\"" "$WORK/fallback.json"'

# ---- playlist: every track; those without a link are named and make the status 1 -----------
cli playlist -o "$WORK/pl" --json 'https://music.163.com/#/playlist?id=3778678&userid=1' > "$WORK/pl.json" 2> "$WORK/pl.err"; rc=$?
check "playlist downloads its free tracks" 'grep -q "\"event\":\"completed\"" "$WORK/pl.json" && ls "$WORK/pl" | grep -q "\.\(mp3\|flac\)$"'
check "playlist names each failure and exits 1" '[ "$rc" = 1 ] && grep -q "\"event\":\"failed\".*\"error\"" "$WORK/pl.json"'
check "a failure names its kind" 'grep -q "\"event\":\"failed\".*\"errorCode\":\"noLink\"" "$WORK/pl.json"'

# ---- --skip-existing: no link request for what is there ------------------------------------
curl -s -X DELETE http://198.51.100.2/__control > /dev/null
cli get -p kw -o "$WORK/get-kw" --skip-existing Jay > /dev/null 2> "$WORK/skip.err"; rc=$?
check "--skip-existing skips and says so" '[ "$rc" = 0 ] && grep -q "skipped" "$WORK/skip.err"'
check "--skip-existing asks for no link" '[ "$(link_requests)" = 0 ]'

# ---- exit statuses and messages ------------------------------------------------------------
while IFS='|' read -r want args; do
  eval "set -- $args"
  cli "$@" > "$WORK/status.out" 2> "$WORK/status.err"; rc=$?
  check "status $want: $args" '[ "$rc" = "$want" ] && [ -s "$WORK/status.err" ]'
done <<'CASES'
2|search -p xx Jay
2|get -q 999k Jay
2|search
2|get
2|get --jobs 9 Jay
2|search -p kw --download 0 Jay
2|search -p kw --download '' Jay
2|playlist https://music.163.com/playlist
2|search --bogus Jay
1|search -p wy Nothing_Here
1|get -p wy Nothing_Here
1|get -o /proc/yorvi-no-such/dir Jay
CASES
check "help on each subcommand" 'for c in search get playlist check; do cli $c --help | grep -q "^Usage: " || exit 1; done'
check "no folder made for a refused folder" '[ ! -e /proc/yorvi-no-such ]'

# ---- text from the platforms never steers the terminal -------------------------------------
# Hostile titles, singers and albums: OSC (retitle), clear screen, cursor up, CR, C1, DEL, NUL.
steers() { # file: a sequence that came from the fixture reached the output raw
  $PY - "$1" <<'PYEOF'
import sys
out = open(sys.argv[1], "rb").read()
bad = [b"\x1b]", b"\x07", b"\x1b[2J", b"\x1b[1Aover", b"\x1bc", b"\xc2\x9b", b"\xc2\x85", b"\x00",
       b"\x7f"]
sys.exit(0 if any(b in out for b in bad) else 1)
PYEOF
}
cli search -p kw Hostile > "$WORK/hostile.txt" 2>&1 < /dev/null
check "pipe: hostile names shown, not obeyed" '! steers "$WORK/hostile.txt" && grep -q "晴天␛]0;pwned␇" "$WORK/hostile.txt" && grep -q "A␍␛\[1Aover" "$WORK/hostile.txt"'
script -qfec "$BIN search -p kw Hostile </dev/null" /dev/null > "$WORK/hostile-tty.txt" 2>&1
check "terminal: hostile names shown, not obeyed" '! steers "$WORK/hostile-tty.txt" && grep -q "七里香�2J" "$WORK/hostile-tty.txt"'
cli search -p kw --json Hostile > "$WORK/hostile.json"
check "--json keeps the exact text" '$PY -c "import json,sys; l=json.load(open(sys.argv[1]))[\"list\"]; sys.exit(0 if l[0][\"name\"]==\"晴天\x1b]0;pwned\x07\" and l[1][\"name\"]==\"七里香\x9b2J\" else 1)" "$WORK/hostile.json"'
script -qfec "$BIN search -p kw --download 1-3 -o $WORK/hostile Hostile" /dev/null > "$WORK/hostile-get.txt" 2>&1; rc=$?
check "terminal: downloads of hostile names report safely" '[ "$rc" = 0 ] && ! steers "$WORK/hostile-get.txt" && grep -q "3 downloaded" "$WORK/hostile-get.txt"'
cli search -p kw --download 1-3 -o "$WORK/hostile2" Hostile > "$WORK/hostile-pipe.txt" 2>&1
check "pipe: downloads of hostile names report safely" '! steers "$WORK/hostile-pipe.txt" && grep -q "^resolved: 周杰伦␛\[2J - 晴天␛]0;pwned␇" "$WORK/hostile-pipe.txt"'

# ---- Ctrl-C at the row prompt: 130 at once ---------------------------------------------------
read -r rc took < <($PY "$HERE/pty_session.py" "$WORK/prompt.txt" --timeout 20 --when "Download which rows" --send '\x03' -- "$BIN" search -p kw Jay)
check "Ctrl-C at the prompt exits 130 at once ($rc after ${took}s)" '[ "$rc" = 130 ] && awk -v t="$took" "BEGIN { exit !(t < 1) }"'

# ---- output that cannot be written is an error --------------------------------------------
for args in "search -p kw Jay" "search -p kw --json Jay" "get -p kw --json -o $WORK/full 晴天" "search --help"; do
  cli $args > /dev/full 2> "$WORK/full.err"; rc=$?
  check "> /dev/full: $args exits 1" '[ "$rc" = 1 ] && grep -q "cannot write" "$WORK/full.err"'
done
rc=$($PY -c '
import subprocess, sys
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
p.stdout.close()  # the reader is gone before anything is written
print(p.wait())' "$BIN" search -p kw --json Jay)
check "a closed pipe: 141, not 0 ($rc)" '[ "$rc" = 141 ]'

# ---- a mistyped command neither starts the service nor opens a browser ---------------------
lists_commands() { # file
  for c in search get playlist check; do grep -q "^  $c " "$1" || return 1; done
}
timeout 5 "$BIN" serach Jay > "$WORK/typo.out" 2> "$WORK/typo.err"; rc=$?
check "a mistyped command exits 2 and lists the commands" '[ "$rc" = 2 ] && grep -q "unknown command .serach." "$WORK/typo.err" && lists_commands "$WORK/typo.err" && ! grep -q "服务已启动" "$WORK/typo.out"'
"$BIN" -h 2> "$WORK/help.txt"
check "-h lists the commands" 'lists_commands "$WORK/help.txt"'

# ---- -n for one platform; the same file twice; a folder that cannot be used ----------------
cli search -p kw -n 2 Jay > "$WORK/n2.txt"
check "-n 2 on one platform shows 2 rows" '[ "$(grep -c "^[0-9]" "$WORK/n2.txt")" = 2 ]'
cli get -p kw -o "$WORK/dup" --json 晴天 晴天 > "$WORK/dup.json" 2> "$WORK/dup.err"; rc=$?
check "the same file twice is downloaded once and said so" '[ "$rc" = 0 ] && [ "$(ls "$WORK/dup" | wc -l)" = 1 ] && grep -q "\"reason\":\"duplicate\",\"sameAs\":1" "$WORK/dup.json"'
ln -s "$WORK/nowhere" "$WORK/dangling"
for out in "$WORK/dangling" /proc/self; do
  curl -s -X DELETE http://198.51.100.2/__control > /dev/null
  cli get -p kw -o "$out" 晴天 > /dev/null 2> "$WORK/out.err"; rc=$?
  check "-o $out fails before any link is requested" '[ "$rc" = 1 ] && [ "$(link_requests)" = 0 ] && [ -s "$WORK/out.err" ]'
done

# ---- a platform that fails is named, not "nothing found" -----------------------------------
for fault in '"kind":"status","status":503' '"kind":"html"'; do
  curl -s -X POST -d "{\"platform\":\"kw\",$fault}" http://198.51.100.2/__control > /dev/null
  cli search -p kw Jay > /dev/null 2> "$WORK/fail.err"; rc=$?
  check "a failing platform is named ($fault)" '[ "$rc" = 1 ] && grep -q "^酷我: 平台请求失败" "$WORK/fail.err" && ! grep -q "nothing found" "$WORK/fail.err"'
  cli search Jay > "$WORK/fail-all.txt" 2> "$WORK/fail.err"; rc=$?
  check "the others still answer ($fault)" '[ "$rc" = 0 ] && grep -q "^酷我: 平台请求失败" "$WORK/fail.err" && grep -q "^1 " "$WORK/fail-all.txt"'
  cli get -p kw --json 晴天 > "$WORK/fail.json" 2>&1; rc=$?
  check "get names the failing platform ($fault)" '[ "$rc" = 1 ] && grep -q "\"error\":\"酷我: 平台请求失败" "$WORK/fail.json"'
done
curl -s -X DELETE http://198.51.100.2/__control > /dev/null

# ---- tags that cannot be written: the task says so, the status stays 0 ---------------------
# A folder planted where the tag's temporary file goes (".yorvi-tag-<FNV-1a of the name>.tmp")
# makes the tag write fail as a full disk would, after the whole audio is in place.
tag_blocker() { # folder, file name
  $PY -c 'import sys
h = 1469598103934665603
for c in sys.argv[2].encode(): h = ((h ^ c) * 1099511628211) % 2**64
print("%s/.yorvi-tag-%d.tmp" % (sys.argv[1], h))' "$1" "$2"
}
for face in json plain; do
  mkdir -p "$(tag_blocker "$WORK/notag-$face" "周杰伦 - 晴天.mp3")"
done
cli get -p kw --no-check -o "$WORK/notag-json" --json 晴天 > "$WORK/notag.json" 2> "$WORK/notag.err"; rc=$?
check "tags not written: completed with a warning, status 0" '[ "$rc" = 0 ] && grep -q "\"event\":\"completed\".*\"warning\":\"标签写入失败: " "$WORK/notag.json" && grep -q "MP3 标签写入失败" "$WORK/notag.err"'
cli get -p kw --no-check -o "$WORK/notag-plain" 晴天 > /dev/null 2> "$WORK/notag.txt"; rc=$?
check "tags not written: the plain lines say so" '[ "$rc" = 0 ] && grep -q "^  ! 标签写入失败: " "$WORK/notag.txt"'

# ---- --json paths that are not UTF-8 keep their bytes --------------------------------------
cp "$WORK/audio/song.flac" "$WORK/"$'\xd6\xdc.flac'
cli check --json "$WORK/"$'\xd6\xdc.flac' > "$WORK/bytes.json"
check "--json: a path that is not UTF-8 has its bytes" '$PY -c "import json,sys,base64,os; e=json.loads(open(sys.argv[1]).readline()); sys.exit(0 if os.path.exists(base64.b64decode(e[\"fileBytes\"])) else 1)" "$WORK/bytes.json"'

# ---- Ctrl-C mid-transfer: status 130 within 2 s, no temporary file left --------------------
for f in "$WORK"/fixtures/kw/anti-*.txt; do
  echo "http://198.51.100.3/trickle/song.mp3?rate=150000" > "$f" # every KuWo link trickles now
done
mkdir -p "$WORK/int"
"$BIN" get -p kw -o "$WORK/int" 晴天 > /dev/null 2> "$WORK/int.err" &
pid=$!
wait_for 'ls -A "$WORK/int" 2>/dev/null | grep -q downloading' 150
check "a transfer was under way" 'ls -A "$WORK/int" | grep -q downloading'
kill -INT "$pid"
start=$EPOCHREALTIME
wait "$pid"; rc=$?
took=$(awk -v s="$start" -v e="$EPOCHREALTIME" 'BEGIN { print e - s }')
check "Ctrl-C exits 130" '[ "$rc" = 130 ]'
check "Ctrl-C within 2 s (${took}s)" 'awk -v t="$took" "BEGIN { exit !(t < 2) }"'
check "no temporary or partial file left" '[ -z "$(ls -A "$WORK/int")" ]'

# ---- terminals while a transfer trickles: hang-up, TERM=dumb, a narrow window ----------------
for f in "$WORK"/fixtures/kw/anti-*.txt; do
  echo "http://198.51.100.3/trickle/song.mp3?rate=400000" > "$f"
done
$PY "$HERE/pty_session.py" "$WORK/hup.txt" --timeout 20 --when "[=" --signal SIGHUP -- "$BIN" get -p kw -o "$WORK/hup" 晴天 > /dev/null
check "after a hang-up nothing is redrawn" '$PY -c "import sys; t=open(sys.argv[1],\"rb\").read(); sys.exit(0 if b\"interrupted\" in t and b\"\x1b\" not in t.split(b\"interrupted\",1)[1] and b\"[=\" not in t.split(b\"interrupted\",1)[1] else 1)" "$WORK/hup.txt.after"'
TERM=dumb script -qfec "$BIN get -p kw -o $WORK/dumb 晴天" /dev/null > "$WORK/dumb.txt" 2>&1
check "TERM=dumb: no cursor movement" '! grep -q $'"'"'\x1b'"'"' "$WORK/dumb.txt" && grep -q "1 downloaded" "$WORK/dumb.txt"'
$PY "$HERE/pty_session.py" "$WORK/narrow-get.txt" --timeout 20 --cols 16 -- "$BIN" get -p kw -o "$WORK/narrow" 晴天 > /dev/null
check "a narrow terminal: live lines cut to its width" "$PY - \"\$WORK/narrow-get.txt\" <<'PYEOF'
import re, sys, unicodedata
def width(s): return sum(2 if unicodedata.east_asian_width(c) in 'WF' else 1 for c in s)
text = open(sys.argv[1], encoding='utf-8', newline='').read()
rows = [re.sub(r'\x1b\[[0-9;]*[A-Za-z]', '', l) for l in re.findall(r'\r([^\r\n]*)\x1b\[K', text)]
sys.exit(0 if rows and max(width(r) for r in rows) < 16 else 1)
PYEOF"
for f in "$WORK"/fixtures/kw/anti-*.txt; do
  echo "http://198.51.100.3/trickle/song.mp3?rate=150000" > "$f"
done

# ---- on a terminal: live bars with carriage returns; through a pipe: plain lines -----------
script -qfec "$BIN get -p kw -o $WORK/tty 晴天" /dev/null > "$WORK/tty.txt" 2>&1
check "terminal: a live bar redrawn with carriage returns" 'grep -q $'"'"'\r'"'"' "$WORK/tty.txt" && grep -q "\[=*>* *\]" "$WORK/tty.txt"'
check "terminal: a summary line" 'grep -q "1 downloaded" "$WORK/tty.txt"'
cli get -p kw -o "$WORK/pipe" 晴天 2>&1 | cat > "$WORK/pipe.txt"
check "pipe: no escape codes, no carriage returns" '! grep -q $'"'"'[\r\x1b]'"'"' "$WORK/pipe.txt"'
check "pipe: one line per event" 'grep -q "^resolved: " "$WORK/pipe.txt" && grep -q "周杰伦 - 晴天.mp3" "$WORK/pipe.txt"'

# ---- check -------------------------------------------------------------------------------
ffmpeg -v error -i "$WORK/audio/song.flac" -ac 2 -c:a libmp3lame -b:a 128k "$WORK/low.mp3"
ffmpeg -v error -i "$WORK/low.mp3" -c:a flac "$WORK/fake.flac"
cli check "$WORK/fake.flac" "$WORK/audio/song.flac" > "$WORK/check.txt"; rc=$?
check "check names a fake" '[ "$rc" = 0 ] && grep -q "疑似转码" "$WORK/check.txt" && grep -q "音质可信" "$WORK/check.txt"'
cli check --json "$WORK/fake.flac" "$WORK/nothing.flac" > "$WORK/check.json"; rc=$?
check "check --json, a missing file makes status 1" '[ "$rc" = 1 ] && grep -q "\"verdict\":\"transcoded\"" "$WORK/check.json" && grep -q "\"verdict\":\"failed\"" "$WORK/check.json"'

finish cli
