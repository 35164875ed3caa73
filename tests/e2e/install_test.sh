#!/usr/bin/env bash
# `cmake --install` puts the program, its menu entry, its icons and its AppStream file
# where desktops look.
# Usage: install_test.sh BUILD_DIR
set -uo pipefail
BUILD="$(realpath "$1")"
source "$(dirname "$0")/lib.sh"
PREFIX="$WORK"
APP_ID=io.github.yorvi.musicdownloader
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null || { echo "FAIL: install"; exit 1; }
DESKTOP="$PREFIX/share/applications/$APP_ID.desktop"
ICONS="$PREFIX/share/icons/hicolor"
check "program installed" '[ -x "$PREFIX/bin/yorvi-downloader" ]'
check "menu entry installed" '[ -f "$DESKTOP" ]'
for size in 48 128 256; do
  check "${size}px icon installed" '[ "$(head -c 24 "$ICONS/${size}x$size/apps/$APP_ID.png" | od -An -tx1 | tr -d " \n")" = "89504e470d0a1a0a0000000d49484452$(printf "%08x%08x" "$size" "$size")" ]'
done
check "scalable icon installed" 'grep -q "<svg" "$ICONS/scalable/apps/$APP_ID.svg"'
check "entry names the program and icon" 'grep -qx "Exec=yorvi-downloader" "$DESKTOP" && grep -qx "Icon=$APP_ID" "$DESKTOP"'
if command -v desktop-file-validate >/dev/null; then
  check "entry is valid" 'desktop-file-validate "$DESKTOP"'
fi
check "AppStream file names the entry" 'grep -q "<launchable type=\"desktop-id\">$APP_ID.desktop</launchable>" "$PREFIX/share/metainfo/$APP_ID.metainfo.xml"'
check "installed program starts" '"$PREFIX/bin/yorvi-downloader" -h 2>&1 | grep -q -- "-headless"'
# The GUI plugin goes to the library folder, where the installed program finds it: with no
# display and no session bus its chooser gets as far as asking the bus.
if [ -f "$BUILD/yorvi-downloader-gtk.so" ]; then
  check "GUI plugin installed" '[ -n "$(find "$PREFIX" -path "*/yorvi-downloader/yorvi-downloader-gtk.so")" ]'
  DISPLAY= WAYLAND_DISPLAY= DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/no-bus" HOME="$WORK" \
    "$PREFIX/bin/yorvi-downloader" -headless -port 0 >"$WORK/run.out" 2>"$WORK/run.err" &
  PIDS+=($!)
  wait_for 'grep -q "服务已启动" "$WORK/run.out"' 100
  base="$(grep -o 'http://127.0.0.1:[0-9]*' "$WORK/run.out" | head -1)"
  curl -s --max-time 30 "$base/api/select-dir" >/dev/null
  check "installed program loads its GUI plugin" 'grep -q "选择目录异常: no session bus" "$WORK/run.err"'
fi
finish install
