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
finish install
