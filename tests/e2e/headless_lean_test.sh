#!/usr/bin/env bash
# A headless service loads no GUI library: the executable links none, the GTK plugin stays
# unloaded at rest, and without the plugin (hidden by YORVI_GUI_PLUGIN or absent beside a
# copy of the executable) the service still serves, the chooser answers empty with a log
# line, a file is shown by opening its folder, and a window gives way to the browser.
# Usage: headless_lean_test.sh PROGRAM
set -uo pipefail
BIN="$(realpath "$1")"
source "$(dirname "$0")/lib.sh"
cd "$WORK"
export HOME="$WORK/home"
mkdir -p "$HOME" fakebin music
GUI_LIBS='lib(gtk|gdk|webkit|javascriptcore|glib|gio|gobject|soup|cairo|pango|X11|wayland)'
cat >fakebin/xdg-open <<'SH'
#!/bin/sh
printf '%s\n' "$@" >>"$OPENED_LOG"
SH
chmod +x fakebin/xdg-open
export PATH="$WORK/fakebin:$PATH" OPENED_LOG="$WORK/opened.txt"
echo x >music/song.mp3

check "program links no GUI library" '! ldd "$BIN" | grep -Eq "$GUI_LIBS"'

start() { # name, then the command: starts it, sets PID and BASE
  local name="$1"
  shift
  "$@" >"$name.out" 2>"$name.err" &
  PID=$!
  PIDS+=($PID)
  wait_for 'grep -q "服务已启动" "$name.out"' 100
  BASE="$(grep -o 'http://127.0.0.1:[0-9]*' "$name.out" | head -1)"
}
no_gui_mapped() { ! grep -Eq "/$GUI_LIBS" "/proc/$PID/maps"; }

# With the plugin in place: at rest, after serving, nothing of it is mapped.
start rest env DISPLAY=:99 "$BIN" -headless -port 0
check "at rest: serves the config" 'curl -s "$BASE/api/config" | grep -q defaultDownloadDir'
check "at rest: no GUI library mapped" 'no_gui_mapped'
kill "$PID" 2>/dev/null

# Without the plugin, two ways; DISPLAY names a display so that a chooser would be tried.
mkdir -p alone
cp "$BIN" alone/
cases=(
  "hidden by YORVI_GUI_PLUGIN|env YORVI_GUI_PLUGIN=$WORK/missing.so DISPLAY=:99 $BIN"
  "copy without the plugin|env DISPLAY=:99 $WORK/alone/$(basename "$BIN")"
)
for c in "${cases[@]}"; do
  name="${c%%|*}"
  read -ra cmd <<<"${c#*|}"
  : >"$OPENED_LOG"
  start noplugin "${cmd[@]}" -headless -port 0
  check "$name: banner" '[ -n "$BASE" ]'
  check "$name: serves the config" 'curl -s "$BASE/api/config" | grep -q defaultDownloadDir'
  check "$name: chooser answers empty" '[ "$(curl -s --max-time 30 "$BASE/api/select-dir")" = "{\"selectedDir\":\"\"}" ]'
  check "$name: chooser failure logged" 'grep -Eq "^[0-9/]+ [0-9:]+ 选择目录异常: no folder chooser: " noplugin.err'
  curl -s -X POST -H 'Content-Type: application/json' \
    --data-binary "{\"path\":\"$WORK/music/song.mp3\"}" "$BASE/api/open-folder" >/dev/null
  wait_for 'grep -q . "$OPENED_LOG"' 50
  check "$name: a file is shown by opening its folder" 'grep -qx "file://$WORK/music" "$OPENED_LOG"'
  check "$name: no GUI library mapped" 'no_gui_mapped'
  kill "$PID" 2>/dev/null
  wait "$PID" 2>/dev/null
done

# A window is wanted but the plugin is missing: the browser opens instead.
: >"$OPENED_LOG"
start window env YORVI_GUI_PLUGIN="$WORK/missing.so" DISPLAY=:99 "$BIN" -port 0
wait_for 'grep -q . "$OPENED_LOG"' 50
check "no plugin: window failure logged" 'grep -q "无法加载窗口组件: " window.err'
check "no plugin: browser fallback line" 'grep -qx "正在打开系统浏览器..." window.out'
check "no plugin: browser opened with the address" '[ "$(cat "$OPENED_LOG")" = "$BASE" ]'

finish headless_lean
