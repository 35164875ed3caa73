#!/usr/bin/env bash
# `cmake --install` puts the program, its menu entry and its icon where desktops look.
# Usage: install_test.sh BUILD_DIR
set -uo pipefail
BUILD="$(realpath "$1")"
source "$(dirname "$0")/lib.sh"
PREFIX="$WORK"
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null || { echo "FAIL: install"; exit 1; }
DESKTOP="$PREFIX/share/applications/yorvi-downloader.desktop"
check "program installed" '[ -x "$PREFIX/bin/yorvi-downloader" ]'
check "menu entry installed" '[ -f "$DESKTOP" ]'
check "icon installed" '[ "$(head -c 8 "$PREFIX/share/icons/hicolor/256x256/apps/yorvi-downloader.png" | od -An -tx1 | tr -d " \n")" = 89504e470d0a1a0a ]'
check "entry names the program and icon" 'grep -qx "Exec=yorvi-downloader" "$DESKTOP" && grep -qx "Icon=yorvi-downloader" "$DESKTOP"'
if command -v desktop-file-validate >/dev/null; then
  check "entry is valid" 'desktop-file-validate "$DESKTOP"'
fi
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
