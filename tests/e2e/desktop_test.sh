#!/usr/bin/env bash
# The program on a desktop: a virtual X display (Xvfb) and a private session bus. Checks the
# window (rendered page, size, closing ends the process during a download), the folder chooser
# driven by keyboard, and the folder opener against a fake file manager on the bus.
# Usage: desktop_test.sh PROGRAM FAKE_PLATFORMS
set -uo pipefail
BIN="$(realpath "$1")"
FAKE="$(realpath "$2")"
TOOLS="$(cd "$(dirname "$0")/../tools" && pwd)"
PY=/usr/bin/python3

for tool in Xvfb xdotool dbus-run-session ffmpeg curl; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool missing (scripts/setup installs it)"
    exit 0
  fi
done
PLUGIN="$(dirname "$BIN")/yorvi-downloader-gtk.so"
if [ ! -f "$PLUGIN" ] || [[ "$(ldd "$PLUGIN")" != *webkit2gtk* ]]; then
  echo "SKIP: built without the GTK window plugin"
  exit 0
fi
if ! $PY -c 'import gi' 2>/dev/null; then
  echo "SKIP: python3-gi missing (scripts/setup installs it)"
  exit 0
fi

# Everything below runs on a session bus of its own that starts no service on demand: an
# accessibility bus, dconf or systemd started by activation would only add waits (up to the
# bus's two-minute start limit) and make the checks depend on what this machine has installed.
if [ -z "${YORVI_DESKTOP_TEST_BUS:-}" ]; then
  YORVI_DESKTOP_TEST_BUS=1 dbus-run-session --config-file="$TOOLS/session-bus.conf" -- "$0" "$@" \
    2> >(grep -v 'fd limit' >&2)
  exit $?
fi

source "$(dirname "$0")/lib.sh"
cd "$WORK"
export HOME="$WORK/home" XDG_DATA_HOME="$WORK/data" NO_AT_BRIDGE=1 GTK_A11Y=none
mkdir -p "$HOME"
api() { # method path [body] [extra curl args...]
  local m="$1" p="$2" b="${3:-}"
  shift 3 2>/dev/null || shift $#
  curl -s --max-time 60 -X "$m" -H 'Content-Type: application/json' --data-binary "$b" "$@" "$BASE$p"
}

# A display of our own.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$WORK/display" 2>"$WORK/xvfb.log" &
PIDS+=($!)
wait_for '[ -s "$WORK/display" ]' 100 || { echo "FAIL: Xvfb did not start"; exit 1; }
export DISPLAY=":$(cat "$WORK/display")"

# Fake platforms for a download that stalls after its headers.
"$FAKE" -port 0 >fake.out 2>&1 &
PIDS+=($!)
wait_for 'grep -q "fake platforms on" fake.out'
FAKE_BASE="$(grep -o 'http://[^ ]*' fake.out | head -1)"

# A fake file manager and a fake default handler, both recording what they were asked.
cat >fm.py <<'PY'
import sys
from gi.repository import Gio, GLib
XML = """<node><interface name="org.freedesktop.FileManager1">
<method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>"""
log = open(sys.argv[1], "a")
def call(conn, sender, path, iface, method, params, inv):
    for uri in params.unpack()[0]:
        log.write(uri + "\n")
    log.flush()
    inv.return_value(None)
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.register_object("/org/freedesktop/FileManager1",
                    Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], call, None, None)
Gio.bus_own_name_on_connection(bus, "org.freedesktop.FileManager1", 0, None, None)
print("ready", flush=True)
GLib.MainLoop().run()
PY
# A fake desktop portal whose chooser answers at once with the folder named in its argument.
cat >portal.py <<'PY'
import sys
from gi.repository import Gio, GLib
XML = """<node><interface name="org.freedesktop.portal.FileChooser">
<method name="OpenFile"><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
</interface></node>"""
answer = Gio.File.new_for_path(sys.argv[1]).get_uri()
def call(conn, sender, path, iface, method, params, inv):
    parent, title, opts = params.unpack()
    print(title, opts.get("directory"), flush=True)
    handle = ("/org/freedesktop/portal/desktop/request/" + sender[1:].replace(".", "_") + "/" +
              opts["handle_token"])
    inv.return_value(GLib.Variant("(o)", (handle,)))
    def respond():
        conn.emit_signal(sender, handle, "org.freedesktop.portal.Request", "Response",
                         GLib.Variant("(ua{sv})", (0, {"uris": GLib.Variant("as", [answer])})))
        return False
    GLib.timeout_add(100, respond)
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.register_object("/org/freedesktop/portal/desktop",
                    Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], call, None, None)
Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", 0, None, None)
print("ready", flush=True)
GLib.MainLoop().run()
PY
mkdir -p fakebin
cat >fakebin/xdg-open <<'SH'
#!/bin/sh
printf '%s\n' "$@" >>"$OPENED_LOG"
SH
chmod +x fakebin/xdg-open
export OPENED_LOG="$WORK/opened.txt"
: >"$OPENED_LOG"

PATH="$WORK/fakebin:$PATH" "$BIN" -port 0 >app.out 2>app.err &
APP=$!
PIDS+=($APP)
wait_for 'grep -q "服务已启动" app.out' || { echo "FAIL: no banner"; cat app.err; exit 1; }
PORT="$(grep -o 'http://127.0.0.1:[0-9]*' app.out | head -1 | sed 's/.*://')"
BASE="http://127.0.0.1:$PORT"

# --- The window ---
TITLE="Brisel音乐下载器 ♪"
# The window the wait found is the one used: a second search can fail while another window
# of the display goes away under it.
WIN=""
wait_for 'WIN="$(xdotool search --name "^$TITLE\$" 2>/dev/null | head -1)"; [ -n "$WIN" ]' 600
check "window appears with its title" '[ -n "$WIN" ]'
if [ -z "$WIN" ]; then # nothing below can be checked without the window
  echo "--- program's errors:"; cat app.err
  echo "--- windows on the display:"; xdotool search --name . getwindowname %@ 2>&1 | head -20
  finish desktop
  exit 1
fi
check "no browser opened" '! grep -q "正在打开系统浏览器" app.out'
GEOM="$(xdotool getwindowgeometry "$WIN" 2>/dev/null)"
check "window is 1240 by 820" 'grep -q "Geometry: 1240x820" <<<"$GEOM"'
# The page loads and paints: wait until the screen holds more than a few colours.
colours() {
  ffmpeg -v error -y -f x11grab -video_size 1600x1000 -i "$DISPLAY" -frames:v 1 shot.png &&
    $PY -c '
import struct, subprocess, sys
raw = subprocess.run(["ffmpeg", "-v", "error", "-i", "shot.png", "-f", "rawvideo", "-pix_fmt",
                      "rgb24", "-"], capture_output=True).stdout
print(len(set(raw[i:i + 3] for i in range(0, len(raw), 3))))'
}
wait_for '[ "$(colours)" -gt 20 ]' 150
check "screenshot shows a rendered page" '[ -s shot.png ] && [ "$(colours)" -gt 20 ]'
mkdir -p "${YORVI_TEST_ARTIFACTS:-$WORK}" && cp shot.png "${YORVI_TEST_ARTIFACTS:-$WORK}/window.png" 2>/dev/null
check "web data kept under XDG_DATA_HOME" '[ -d "$XDG_DATA_HOME/$(basename "$BIN")" ]'

# --- The folder chooser ---
CHOSEN="$WORK/选中的 目录"
mkdir -p "$CHOSEN"
pick() { # keys typed into the chooser, then the key that ends it
  api POST /api/select-dir "" -o pick.json &
  local req=$!
  wait_for '[ -n "$(xdotool search --name "^请选择音乐保存目录\$" 2>/dev/null)" ]' 100
  local d
  d="$(xdotool search --name "^请选择音乐保存目录\$" 2>/dev/null | head -1)"
  xdotool windowfocus --sync "$d" 2>/dev/null
  sleep 1 # the chooser fills its view before it takes keys
  [ -n "$1" ] && xdotool type --window "$d" --delay 30 "$1" && sleep 1.5
  xdotool key --window "$d" "$2"
  wait "$req"
}
# Typing into a chooser that is still filling its view can lose keys on a loaded machine:
# up to two more tries before the answer counts.
pick_folder() {
  local try
  for try in 1 2 3; do
    pick "$1" Return
    [ "$(cat pick.json)" = "{\"selectedDir\":\"${1%/}\"}" ] && return
    echo "chooser said (try $try): $(cat pick.json)"
  done
}
pick_folder "$CHOSEN/"
check "chooser answers the typed folder" '[ "$(cat pick.json)" = "{\"selectedDir\":\"$CHOSEN\"}" ]'
pick "" Escape
check "cancelled chooser answers empty" '[ "$(cat pick.json)" = "{\"selectedDir\":\"\"}" ]'

# --- The folder opener ---
mkdir -p "$WORK/music"
SONG="$WORK/music/-x 晴天.mp3"
echo x >"$SONG"
api POST /api/open-folder "{\"path\":\"$WORK/music\"}" >open.json
check "open folder answers success" '[ "$(cat open.json)" = "{\"success\":true}" ]'
wait_for 'grep -q . "$OPENED_LOG"' 50
check "folder opened by URI" 'grep -qx "file://$WORK/music" "$OPENED_LOG"'
# No file manager on the bus: the file's folder is opened instead.
: >"$OPENED_LOG"
api POST /api/open-folder "{\"path\":\"$SONG\"}" >/dev/null
wait_for 'grep -q . "$OPENED_LOG"' 80
check "no file manager: its folder opens" 'grep -qx "file://$WORK/music" "$OPENED_LOG"'
# With a file manager: the file is shown selected, never as an option of a program.
$PY fm.py "$WORK/shown.txt" >fm.out 2>fm.err &
PIDS+=($!)
wait_for 'grep -q ready fm.out' 100
: >"$OPENED_LOG"
api POST /api/open-folder "{\"path\":\"$SONG\"}" >/dev/null
wait_for '[ -s "$WORK/shown.txt" ]' 80
check "file manager shows the file" 'grep -qx "file://$WORK/music/-x%20%E6%99%B4%E5%A4%A9.mp3" "$WORK/shown.txt"'
check "no fall-back when shown" '! grep -q . "$OPENED_LOG"'
check "foreign page refused" '[ "$(api POST /api/open-folder "{}" -H "Origin: http://evil.example" -o /dev/null -w "%{http_code}")" = 403 ]'

# --- No display: the desktop portal's chooser, else an empty answer and a log line ---
DISPLAY= "$BIN" -headless -port 0 >headless.out 2>headless.err &
HEADLESS=$!
PIDS+=($HEADLESS)
wait_for 'grep -q "服务已启动" headless.out'
HBASE="$(grep -o 'http://127.0.0.1:[0-9]*' headless.out | head -1)"
check "no portal: empty answer" '[ "$(curl -s --max-time 30 "$HBASE/api/select-dir")" = "{\"selectedDir\":\"\"}" ]'
check "no portal: logged" 'grep -q "选择目录异常: no desktop portal" headless.err'
$PY portal.py "$CHOSEN" >portal.out 2>portal.err &
PIDS+=($!)
wait_for 'grep -q ready portal.out' 100
check "portal answers the chosen folder" '[ "$(curl -s --max-time 30 "$HBASE/api/select-dir")" = "{\"selectedDir\":\"$CHOSEN\"}" ]'
check "portal asked for a folder with the title" 'grep -qx "请选择音乐保存目录 True" portal.out'
kill "$HEADLESS" 2>/dev/null

# --- No window but a display (headless, or the browser fall-back): a GUI thread of our own ---
"$BIN" -headless -port 0 >gui.out 2>gui.err &
PIDS+=($!)
wait_for 'grep -q "服务已启动" gui.out'
WINDOW_BASE="$BASE"
BASE="$(grep -o 'http://127.0.0.1:[0-9]*' gui.out | head -1)"
pick_folder "$CHOSEN/"
check "headless chooser answers the typed folder" '[ "$(cat pick.json)" = "{\"selectedDir\":\"$CHOSEN\"}" ]'
BASE="$WINDOW_BASE"

# --- Closing the window during three downloads ends the process with status 0, within 2 s,
# with no temporary file left ---
for n in 1 2 3; do
  api POST /api/download "{\"url\":\"$FAKE_BASE/stall.mp3\",\"title\":\"Stall $n\",\"saveDir\":\"$WORK/out\"}" >dl.json
done
wait_for '[ "$(api GET /api/tasks "" | grep -o "\"downloading\"" | wc -l)" = 3 ]' 50
check "three downloads are running" '[ "$(ls "$WORK/out" | grep -c "\.downloading$")" = 3 ]'
start=$(date +%s%N)
$PY "$TOOLS/close_window.py" "$WIN"
wait_for '! kill -0 $APP 2>/dev/null' 100
elapsed=$((($(date +%s%N) - start) / 1000000))
wait "$APP"
STATUS=$?
check "closing the window ends the process with status 0" '[ "$STATUS" = 0 ]'
check "closing the window ends the process within 2 s ($elapsed ms)" '[ "$elapsed" -lt 2000 ]'
check "no temporary file left" '[ -z "$(ls -A "$WORK/out" | grep -E "\.downloading$|\.yorvi-tmp$|^\.yorvi-tag-.*\.tmp$")" ]'

finish desktop
