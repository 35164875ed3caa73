#!/usr/bin/env bash
# Cross-compiles the Windows desktop layer and window host with a check program, and runs it
# under Wine: programs started with tricky argument vectors, the browser fall-back through
# rundll32, explorer.exe's command lines, and Edge found, started and waited for; with Xvfb
# and xdotool also the folder dialog (cancelled, and a folder typed in). Needs
# x86_64-w64-mingw32-g++-posix and wine; not part of the Debian test suites.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
OUT="$(mktemp -d)"
trap 'rm -rf "$OUT"' EXIT

CXX=(x86_64-w64-mingw32-g++-posix -std=c++23 -O1 -Wall -Wextra -I"$ROOT/src"
  -DWIN32_LEAN_AND_MEAN -D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE -static)
"${CXX[@]}" -municode -o "$OUT/args_echo.exe" "$ROOT/tests/win/args_echo.cpp"
"${CXX[@]}" -o "$OUT/desktop_check.exe" "$ROOT/tests/win/desktop_check.cpp" \
  "$ROOT"/src/desktop/{desktop,win_args,desktop_win,launch_win}.cpp \
  "$ROOT/src/app/window_host_win.cpp" "$ROOT/src/os/win.cpp" "$ROOT/src/util/percent.cpp" \
  "$ROOT/src/os/stop.cpp" "$ROOT/src/os/sync_win.cpp" \
  -lole32 -lshell32 -luuid -luser32 -ladvapi32

# A prefix of its own: the dialog phase points Wine at a display of its own, which a prefix
# shared with other runs would not see.
export WINEPREFIX="${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/yorvi-win64/wine-desktop-check}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
status=0
env -u DISPLAY -u WAYLAND_DISPLAY wine "$OUT/desktop_check.exe" || status=1

if ! command -v Xvfb >/dev/null || ! command -v xdotool >/dev/null; then
  echo "SKIP folder dialog: no Xvfb or xdotool"
  exit "$status"
fi
exec 3< <(Xvfb -displayfd 1 -screen 0 1280x1024x24 2>/dev/null)
XVFB=$!
read -r display <&3
export DISPLAY=":$display"
trap 'kill "$XVFB"; rm -rf "$OUT"' EXIT
mkdir -p "$OUT/my music"
# Starts the dialog, waits for it, sends the keys, and checks the answer.
dialog() {
  local name="$1" want="$2"
  shift 2
  wine "$OUT/desktop_check.exe" pick >"$OUT/pick.out" 2>/dev/null &
  local pid=$! w=""
  for _ in $(seq 1 60); do
    w="$(xdotool search --name "请选择音乐保存目录" 2>/dev/null | head -n1)" && [ -n "$w" ] && break
    sleep 1
  done
  sleep 1
  "$@"
  wait "$pid" || true
  if [ "$(tr -d '\r' <"$OUT/pick.out")" = "PICKED:[$want]" ]; then
    echo "PASS folder dialog: $name"
  else
    echo "FAIL folder dialog: $name: $(cat "$OUT/pick.out")"
    status=1
  fi
}
dialog "cancelled gives an empty answer" "" xdotool key Escape
winpath="Z:${OUT//\//\\}\\my music"
dialog "a folder typed in comes back" "$winpath" \
  sh -c "xdotool type --delay 80 '$winpath' && sleep 0.5 && xdotool key Return"
exit "$status"
