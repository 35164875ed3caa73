#!/usr/bin/env bash
# The Windows build under Wine, as a Windows user meets it: the headless service against the
# fake platforms (in a network namespace on TEST-NET addresses, which the link check takes for
# public), searching, downloading an MP3 and a FLAC with Chinese names (tags read back by
# mutagen on this side of the Wine prefix), the audio check, a song called "CON", a target
# held open by another program, a folder path longer than MAX_PATH, two programs writing one
# song into one folder, the folder opener, the Edge app window and the browser
# fall-back (stand-ins that record how they were started), the console program's command
# line, and the installer installed, run and uninstalled silently.
# Usage: windows_test.sh BUILD_WINDOWS_DIR FAKE_PLATFORMS FIXTURES [INSTALLER]
set -uo pipefail
WINBUILD="$(realpath "$1")"
FAKE="$(realpath "$2")"
FIXTURES="$(realpath "$3")"
SETUP="${4:+$(realpath "$4")}"
HERE="$(cd "$(dirname "$0")" && pwd)"
NS="yorvi-win-$$"
VH="yw$$h"
VF="yw$$f"
source "$HERE/lib.sh"
WINE_RUN="$HERE/../../cmake/wine-run"
extra_cleanup() {
  test_net_cleanup
  WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null
}
skip() { echo "SKIP: $1"; echo "0 passed, 0 failed, 1 skipped"; exit 0; }
command -v wine >/dev/null || skip "wine is not installed"
command -v ffmpeg >/dev/null || skip "ffmpeg is not installed"
[ -f "$WINBUILD/yorvi-downloader.exe" ] || skip "no Windows build in $WINBUILD"
make_test_net 198.51.100.2

# A Wine prefix of this run's own, made from the cached one so that nothing of an earlier run
# (registry entries, installed programs) plays a part.
"$WINE_RUN" cmd /c exit 0 >/dev/null 2>&1 # makes the cached prefix when missing
export WINEPREFIX="$WORK/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cp -a "${XDG_CACHE_HOME:-$HOME/.cache}/yorvi-win64/wine/." "$WINEPREFIX/"
PROFILE="$WINEPREFIX/drive_c/users/$(id -un)"
winpath() { wine winepath -w "$1" 2>/dev/null | tr -d '\r'; }

mkdir -p "$WORK/audio" "$WORK/app" "$WORK/rec"
ffmpeg -v error -f lavfi -i sine=frequency=440:duration=20 -c:a libmp3lame -b:a 128k "$WORK/audio/song.mp3"
ffmpeg -v error -f lavfi -i anoisesrc=d=12:c=pink:r=44100 -ac 2 -c:a flac "$WORK/audio/song.flac"
ip netns exec "$NS" "$FAKE" -port 80 -bind 198.51.100.2 -public-base http://198.51.100.2 \
  -audio "$WORK/audio" -fixtures "$FIXTURES" > "$WORK/fake.log" 2>&1 &
PIDS+=($!)
wait_for 'grep -q "fake platforms on" "$WORK/fake.log"' 100
curl -s -m 2 -o /dev/null http://198.51.100.2/__requests || skip "the namespace is not reachable"
export YORVI_HOST_ALL=http://198.51.100.2 YORVI_RECORD_DIR="$(winpath "$WORK/rec")"
PY=/usr/bin/python3

# The programs in a folder of their own, with stand-ins for explorer.exe and rundll32.exe
# beside them (a program's own folder is searched first).
cp "$WINBUILD/yorvi-downloader.exe" "$WINBUILD/yorvi-downloader.com" "$WORK/app/"
x86_64-w64-mingw32-gcc-posix -municode -O2 -o "$WORK/record_args.exe" "$HERE/../tools/windows/record_args.c"
x86_64-w64-mingw32-gcc-posix -municode -O2 -o "$WORK/hold_open.exe" "$HERE/../tools/windows/hold_open.c"
cp "$WORK/record_args.exe" "$WORK/app/explorer.exe"
cp "$WORK/record_args.exe" "$WORK/app/rundll32.exe"

start_service() { # log name, then arguments: sets URL and SVC
  local name="$1"; shift
  wine "$WORK/app/yorvi-downloader.exe" "$@" > "$WORK/$name.out" 2> "$WORK/$name.err" &
  SVC=$!
  PIDS+=($SVC)
  wait_for "grep -q 'http://127.0.0.1:' '$WORK/$name.out'" 300
  URL="$(grep -o 'http://127.0.0.1:[0-9]*' "$WORK/$name.out" | head -1)"
}
api() { curl -s -m 30 "$@"; }
order() { # JSON body: prints the task id
  api -H 'Content-Type: application/json' -d "$1" "$URL/api/download" |
    $PY -c 'import json,sys; print(json.load(sys.stdin).get("id",""))'
}
task() { # id, field
  api "$URL/api/tasks" | $PY -c '
import json, sys
for t in json.load(sys.stdin):
    if t["id"] == sys.argv[1]:
        v = t.get(sys.argv[2], "")
        print(json.dumps(v) if isinstance(v, dict) else v)' "$1" "$2"
}
settled() { local s; s="$(task "$1" status)"; [ "$s" = completed ] || [ "$s" = error ]; }
tag() { $PY -c 'import mutagen, sys; print(mutagen.File(sys.argv[1], easy=True)[sys.argv[2]][0])' "$1" "$2"; }

# ---- the service: banner, page, search ------------------------------------------------------
start_service svc -headless -port 0
check "the service starts under Wine and prints its address" '[ -n "$URL" ]'
check "the banner" 'grep -q "Brisel音乐下载器服务已启动" "$WORK/svc.out"'
check "the page is served" 'api "$URL/" | grep -qi "<html"'
check "the default folder is under USERPROFILE" '[ -d "$PROFILE/Music/YorViMusic" ]'
api "$URL/api/search?keyword=Jay&source=kw" > "$WORK/search.json"
check "search finds songs" "$PY -c 'import json,sys; d=json.load(open(sys.argv[1])); sys.exit(0 if d.get(\"list\") else 1)' '$WORK/search.json'"

# ---- downloads with Chinese names, tags read back -------------------------------------------
OUT="$WORK/out"
WOUT="$(winpath "$OUT")"
jsonstr() { $PY -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$1"; }
mp3=$(order "{\"url\":\"http://198.51.100.2/audio/song.mp3\",\"title\":\"晴天\",\"singer\":\"周杰伦\",\"album\":\"叶惠美\",\"saveDir\":$(jsonstr "$WOUT")}")
flac=$(order "{\"url\":\"http://198.51.100.2/audio/song.flac\",\"title\":\"稻香\",\"singer\":\"周杰伦\",\"format\":\"flac\",\"checkAudio\":true,\"saveDir\":$(jsonstr "$WOUT")}")
wait_for "settled $mp3 && settled $flac" 600
check "the MP3 completes" '[ "$(task "$mp3" status)" = completed ]'
check "the FLAC completes" '[ "$(task "$flac" status)" = completed ]'
check "the MP3 has its Chinese name" '[ -f "$OUT/周杰伦 - 晴天.mp3" ]'
check "the FLAC has its Chinese name" '[ -f "$OUT/周杰伦 - 稻香.flac" ]'
check "MP3 tags read back" '[ "$(tag "$OUT/周杰伦 - 晴天.mp3" title)" = 晴天 ] && [ "$(tag "$OUT/周杰伦 - 晴天.mp3" album)" = 叶惠美 ]'
check "FLAC tags read back" '[ "$(tag "$OUT/周杰伦 - 稻香.flac" artist)" = 周杰伦 ] && flac -t -s "$OUT/周杰伦 - 稻香.flac"'
check "no temporary file left" '! ls -A "$OUT" | grep -q "downloading\|yorvi-tmp\|yorvi-tag"'
wait_for "task $flac audioCheck | grep -q '\"state\": \"done\"'" 300
check "the audio check ran" 'task "$flac" audioCheck | grep -q "\"verdict\": \"genuine\""'
hand_check() { # path: the status of a check by hand
  api -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
    -d "{\"path\":$(jsonstr "$1")}" "$URL/api/audio-check"
}
check "a file in the chosen folder can be checked by hand" '[ "$(hand_check "$(task "$flac" savePath)")" = 200 ]'
dflt=$(order "{\"url\":\"http://198.51.100.2/audio/song.mp3\",\"title\":\"默认目录\"}")
wait_for "settled $dflt" 300
check "a file in the default folder can be checked by hand" '[ "$(hand_check "$(task "$dflt" savePath)")" = 200 ]'
check "the same path in other letter case is the same file" '[ "$(hand_check "$(task "$dflt" savePath | tr "a-z" "A-Z")")" = 200 ]'
check "a file outside the folders is refused" '[ "$(hand_check "C:\\windows\\win.ini")" = 403 ]'

# ---- a song called CON ----------------------------------------------------------------------
con=$(order "{\"url\":\"http://198.51.100.2/audio/song.mp3\",\"title\":\"CON\",\"fileName\":\"CON\",\"saveDir\":$(jsonstr "$WOUT")}")
wait_for "settled $con" 300
check "a song named CON downloads" '[ "$(task "$con" status)" = completed ] && [ -f "$OUT/CON_.mp3" ]'

# ---- a target that a player holds open -------------------------------------------------------
printf 'old song' > "$OUT/held - song.mp3"
wine "$WORK/hold_open.exe" "$(winpath "$OUT/held - song.mp3")" "$(winpath "$WORK/release")" > "$WORK/hold.out" 2>&1 &
holder=$!
wait_for 'grep -q holding "$WORK/hold.out"' 200
held=$(order "{\"url\":\"http://198.51.100.2/audio/song.mp3\",\"title\":\"song\",\"singer\":\"held\",\"saveDir\":$(jsonstr "$WOUT")}")
wait_for "settled $held" 300
check "a target held open fails the task" '[ "$(task "$held" status)" = error ]'
check "with a clear error" 'task "$held" errorMsg | grep -q "占用"'
check "the old file is intact" '[ "$(cat "$OUT/held - song.mp3")" = "old song" ]'
check "no temporary file is left" '! ls -A "$OUT" | grep -q "held - song.mp3.downloading"'
touch "$WORK/release"
wait "$holder"

# ---- a folder path longer than MAX_PATH ------------------------------------------------------
# Six levels of about 60 characters below the output folder: over 300 characters in all.
LONG="$OUT"
for level in 1 2 3 4 5 6; do
  LONG="$LONG/第${level}层很长的文件夹名字-a-folder-name-long-enough-to-pass-MAX_PATH-$level"
done
mkdir -p "$LONG"
# winepath gives nothing for so long a path: the Windows form is built from the folder's.
rel="${LONG#"$OUT"/}"
WLONG="$WOUT\\${rel//\//\\}"
check "the folder path is longer than MAX_PATH" "[ \$($PY -c 'import sys; print(len(sys.argv[1]))' \"\$WLONG\") -gt 300 ]"
deep=$(order "{\"url\":\"http://198.51.100.2/audio/song.mp3\",\"title\":\"深处\",\"singer\":\"远\",\"saveDir\":$(jsonstr "$WLONG")}")
wait_for "settled $deep" 300
check "a folder path of over 300 characters takes the song" '[ "$(task "$deep" status)" = completed ] && [ "$(tag "$LONG/远 - 深处.mp3" title)" = 深处 ]'

# ---- two programs, one song, one folder ------------------------------------------------------
# A second service beside the first; the song comes slowly (about 4 s) from a second server.
ip netns exec "$NS" "$PY" "$HERE/../tools/slow_audio_server.py" "$WORK/audio" 198.51.100.2 8081 \
  > "$WORK/slow.log" 2>&1 &
PIDS+=($!)
wait_for 'grep -qx 8081 "$WORK/slow.log"' 100
FIRST_URL="$URL"
FIRST_SVC="$SVC"
start_service second -headless -port 0
SECOND_URL="$URL"
URL="$FIRST_URL"
RACE="$OUT/race"
mkdir -p "$RACE"
race_body="{\"url\":\"http://198.51.100.2:8081/song.mp3?rate=80000\",\"title\":\"同一首\",\"singer\":\"两个\",\"saveDir\":$(jsonstr "$(winpath "$RACE")")}"
first=$(order "$race_body")
wait_for '[ -s "$RACE/两个 - 同一首.mp3.downloading" ]' 200
second=$(URL="$SECOND_URL" order "$race_body")
wait_for "URL=\"\$SECOND_URL\" settled $second" 300
wait_for "settled $first" 300
check "the second program's order fails while the first writes" '[ "$(URL="$SECOND_URL" task "$second" status)" = error ]'
check "and says why" '[ "$(URL="$SECOND_URL" task "$second" errorMsg)" = "另一个下载正在写入同一文件" ]'
check "the first completes" '[ "$(task "$first" status)" = completed ]'
check "with the whole song behind its tag" 'same_mp3_audio "$WORK/audio/song.mp3" "$RACE/两个 - 同一首.mp3"'
check "and no temporary file left" '[ "$(ls -A "$RACE")" = "两个 - 同一首.mp3" ]'
kill "$SVC" 2>/dev/null
wait "$SVC" 2>/dev/null
SVC="$FIRST_SVC"

# ---- the folder opener ----------------------------------------------------------------------
open_folder() { api -H 'Content-Type: application/json' -d "{\"path\":$(jsonstr "$1")}" "$URL/api/open-folder" > /dev/null; }
open_folder "$(winpath "$OUT/周杰伦 - 晴天.mp3")"
open_folder "$WOUT"
wait_for '[ "$(grep -c "^explorer.exe" "$WORK/rec/started.txt" 2>/dev/null)" = 2 ]' 100
check "explorer selects the file" "grep -q '/select,\"$(winpath "$OUT/周杰伦 - 晴天.mp3" | sed 's/\\/\\\\/g')\"' '$WORK/rec/started.txt'"
check "explorer opens the folder" "grep -q '^explorer.exe.*\"$(printf %s "$WOUT" | sed 's/\\/\\\\/g')\"\$' '$WORK/rec/started.txt'"

kill "$SVC" 2>/dev/null
: > "$WORK/rec/started.txt"

# ---- the window: Edge as an app window, or the browser ---------------------------------------
cp "$WORK/record_args.exe" "$WORK/msedge.exe"
touch "$WORK/rec/msedge.exe.hold"
wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\App Paths\msedge.exe' /ve /d "$(winpath "$WORK/msedge.exe")" /f > /dev/null 2>&1
start_service win
wait_for 'grep -q "^msedge.exe" "$WORK/rec/started.txt"' 300
check "Edge is started as an app window" "grep -q '^msedge.exe.*--app=$URL' '$WORK/rec/started.txt'"
check "with the profile in AppData" "grep -q 'user-data-dir=.*AppData.*Roaming.yorvi-downloader.exe' '$WORK/rec/started.txt'"
check "and the window's size" "grep -q 'window-size=1240,820' '$WORK/rec/started.txt'"
rm -f "$WORK/rec/msedge.exe.hold" # the window closes
wait_for "! kill -0 $SVC 2>/dev/null" 200
check "closing the window ends the program" '! kill -0 "$SVC" 2>/dev/null'

wine reg delete 'HKCU\Software\Microsoft\Windows\CurrentVersion\App Paths\msedge.exe' /f > /dev/null 2>&1
: > "$WORK/rec/started.txt"
start_service nowin
wait_for 'grep -q "^rundll32.exe" "$WORK/rec/started.txt"' 300
check "without Edge the browser opens" "grep -q '^rundll32.exe.*url.dll,FileProtocolHandler $URL' '$WORK/rec/started.txt'"
check "and says so" 'grep -q "正在打开系统浏览器" "$WORK/nowin.out"'
kill "$SVC" 2>/dev/null

# ---- the console program ----------------------------------------------------------------------
com() { wine "$WORK/app/yorvi-downloader.com" "$@"; }
com search -p kw --json Jay > "$WORK/com-search.json" 2> "$WORK/com-search.err"; rc=$?
check "search --json exits 0" '[ "$rc" = 0 ]'
check "search --json is JSON with the hits" "$PY -c 'import json,sys; d=json.load(open(sys.argv[1])); sys.exit(0 if d[\"list\"] else 1)' '$WORK/com-search.json'"
com get -p kw -o "$(winpath "$WORK/get")" --json 晴天 > "$WORK/com-get.json" 2> "$WORK/com-get.err"; rc=$?
check "get exits 0" '[ "$rc" = 0 ]'
got="$($PY -c 'import json,sys
for l in open(sys.argv[1], encoding="utf-8"):
    e = json.loads(l)
    if e["event"] == "completed": print(e["path"])' "$WORK/com-get.json")"
got="$(wine winepath -u "$got" 2>/dev/null | tr -d '\r')"
check "get wrote a tagged file with a Chinese name" '[ "$(basename "$got")" != "${got##*晴天}" ] && [ "$(tag "$got" title)" = 晴天 ]'
com check --json "$(winpath "$OUT/周杰伦 - 稻香.flac")" > "$WORK/com-check.json"; rc=$?
check "check judges the FLAC" '[ "$rc" = 0 ] && grep -q "\"verdict\":\"genuine\"" "$WORK/com-check.json"'
com check "$(winpath "$WORK/nothing.flac")" > /dev/null 2>&1; rc=$?
check "check of a missing file exits 1" '[ "$rc" = 1 ]'
check "a bad option exits 2" '[ "$(com -port x > /dev/null 2>&1; echo $?)" = 2 ]'

# ---- the installer -----------------------------------------------------------------------------
if [ -n "$SETUP" ]; then
  INST="$PROFILE/AppData/Local/Programs/yorvi-downloader"
  KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\yorvi-downloader'
  wine "$SETUP" /S; wineserver -w
  check "installed per user" '[ -f "$INST/yorvi-downloader.exe" ] && [ -f "$INST/yorvi-downloader.com" ] && [ -f "$INST/uninstall.exe" ]'
  check "with the licences" '[ -f "$INST/LICENSE.txt" ] && [ -d "$INST/licenses" ]'
  check "a Start-menu entry" 'ls "$PROFILE/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/" | grep -q "Brisel音乐下载器.lnk"'
  check "an Apps & features entry" 'wine reg query "$KEY" /v QuietUninstallString 2>/dev/null | grep -q "uninstall.exe\" /S"'
  wine "$INST/yorvi-downloader.com" check "$(winpath "$OUT/周杰伦 - 稻香.flac")" > /dev/null 2>&1; rc=$?
  check "the installed program runs" '[ "$rc" = 0 ]'
  printf 'my script' > "$INST/custom-source.js"
  wine "$INST/uninstall.exe" /S; wineserver -w
  sleep 2 # the uninstaller finishes from a copy of itself
  check "uninstall removes the programs" '[ ! -e "$INST/yorvi-downloader.exe" ] && [ ! -e "$INST/uninstall.exe" ] && [ ! -e "$INST/licenses" ]'
  check "and keeps the uploaded script" '[ "$(cat "$INST/custom-source.js")" = "my script" ]'
  check "and the Start-menu entry" '! ls "$PROFILE/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/" 2>/dev/null | grep -q "Brisel"'
  check "and the key" '! wine reg query "$KEY" > /dev/null 2>&1'
  check "songs stay" '[ -f "$OUT/周杰伦 - 晴天.mp3" ]'
fi
finish "windows"
