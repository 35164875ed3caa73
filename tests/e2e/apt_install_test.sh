#!/usr/bin/env bash
# Installs the Debian package system-wide with apt-get, runs the installed program (its page,
# its configuration and one download into ~/Music/YorViMusic with tags), then purges it and
# checks that no file of the package is left while the user's files stay.
# Needs root and apt; skips (exit 0 with a note) elsewhere, and where the package is already
# installed (this machine's copy is not the test's to remove). Runs one at a time per machine.
# Usage: apt_install_test.sh PACKAGE.deb
set -uo pipefail
DEB="$(realpath "$1")"
HERE="$(cd "$(dirname "$0")" && pwd)"
skip() { echo "skip: $1"; exit 0; }
[ "$(id -u)" = 0 ] || skip "installing a package needs root"
command -v apt-get >/dev/null && command -v dpkg >/dev/null || skip "no apt-get or dpkg here"
# One installer at a time on this machine; apt itself waits for dpkg's lock.
exec 9>/tmp/yorvi-apt-install.lock
flock 9
installed() { dpkg-query -W -f='${Status}' yorvi-downloader 2>/dev/null | grep -q "ok installed"; }
installed && skip "yorvi-downloader is already installed on this machine"
source "$HERE/lib.sh"
APT=(env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=600)
# Whatever happens, the machine is left without the package.
extra_cleanup() {
  for p in $(launched); do kill -9 "$p"; done
  installed && "${APT[@]}" purge yorvi-downloader >/dev/null 2>&1
}

# Every path of the system that names the program: none before, none after the purge.
ours() {
  find /usr /etc /var/lib/dpkg/info /opt -xdev \( -iname '*yorvi*' \) 2>/dev/null | sort
}
shipped="$(dpkg-deb -c "$DEB" | awk '{print substr($6, 2)}' | grep -v '/$')"
present() { for f in $shipped; do [ -e "$f" ] && echo "$f"; done; }
before="$(ours)"
check "no file of the package before" '[ -z "$(present)" ] || { present; false; }'

"${APT[@]}" install --no-install-recommends "$DEB" >"$WORK/install.log" 2>&1
rc=$?
check "apt-get installs the package" '[ $rc = 0 ] && installed || { tail -20 "$WORK/install.log"; false; }'
check "every shipped file installed" '[ "$(present)" = "$shipped" ]'
check "the program is on PATH" '[ "$(command -v yorvi-downloader)" = /usr/bin/yorvi-downloader ]'

# The installed program, as a user starts it, with its own home folder.
export HOME="$WORK/home" XDG_DATA_HOME="$WORK/home/.local/share" DISPLAY= WAYLAND_DISPLAY=
export YORVI_HOST_ALL=http://127.0.0.1:1 # look-ups fail at once, never leave the machine
mkdir -p "$HOME" "$WORK/audio"
ffmpeg -v error -f lavfi -i sine=frequency=440:duration=3 -c:a libmp3lame -b:a 128k "$WORK/audio/song.mp3"
(cd "$WORK/audio" && exec python3 -m http.server 0 --bind 127.0.0.1) >"$WORK/http.out" 2>&1 &
PIDS+=($!)
wait_for 'grep -q "port [0-9]*" "$WORK/http.out"' 100
aport="$(grep -o 'port [0-9]*' "$WORK/http.out" | head -1 | cut -d' ' -f2)"
(cd "$HOME" && exec yorvi-downloader -headless -port 0) >"$WORK/run.out" 2>"$WORK/run.err" &
pid=$!
PIDS+=("$pid")
wait_for 'grep -q "服务已启动" "$WORK/run.out"' 100
base="$(grep -o 'http://127.0.0.1:[0-9]*' "$WORK/run.out" | head -1)"
check "installed program serves the page" 'curl -s "$base/" | grep -q "<title>Brisel音乐下载器 ♪</title>"'
check "built-in script looked for under /usr/share" \
  'curl -s "$base/api/config" | grep -q "\"scriptPath\":\"/usr/share/yorvi-downloader/"'
curl -s -o /dev/null -H 'Content-Type: application/json' \
  -d "{\"url\":\"http://127.0.0.1:$aport/song.mp3\",\"title\":\"Song\",\"singer\":\"Singer\",\"album\":\"Album\"}" \
  "$base/api/download"
song="$HOME/Music/YorViMusic/Singer - Song.mp3"
wait_for 'curl -s "$base/api/tasks" | grep -q "\"status\":\"completed\""' 300
check "download lands in ~/Music/YorViMusic" '[ -s "$song" ]'
tags="$(/usr/bin/python3 "$HERE/../tools/readback.py" "$song" 2>&1)"
check "download carries its tags" \
  'echo "$tags" | grep -q "\"TIT2\": \"Song\"" && echo "$tags" | grep -q "\"TPE1\": \"Singer\"" || { echo "$tags"; false; }'
kill "$pid"
wait "$pid" 2>/dev/null

# The menu entry opens the window, on a display of our own.
launched() { # ids of the processes the menu entry started (they carry this run's mark)
  grep -lz "^YORVI_LAUNCH_MARK=$WORK\$" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3
}
if command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v gio >/dev/null; then
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$WORK/display" 2>"$WORK/xvfb.log" &
  PIDS+=($!)
  wait_for '[ -s "$WORK/display" ]' 100
  export DISPLAY=":$(cat "$WORK/display")" NO_AT_BRIDGE=1 GTK_A11Y=none
  LANG=C.UTF-8 YORVI_LAUNCH_MARK="$WORK" gio launch /usr/share/applications/io.github.yorvi.musicdownloader.desktop \
    >"$WORK/menu.out" 2>"$WORK/menu.err"
  wait_for '[ -n "$(xdotool search --name "^Brisel音乐下载器 ♪\$" 2>/dev/null)" ]' 600
  check "the menu entry opens the window" '[ -n "$(xdotool search --name "^Brisel音乐下载器 ♪\$" 2>/dev/null)" ] || { cat "$WORK/menu.err"; false; }'
  for p in $(launched); do kill "$p"; done
  wait_for '[ -z "$(launched)" ]' 50
  export DISPLAY=
else
  echo "note: Xvfb, xdotool or gio missing: the menu entry is not started"
fi

"${APT[@]}" purge yorvi-downloader >"$WORK/purge.log" 2>&1
rc=$?
check "apt-get purges the package" '[ $rc = 0 ] && ! installed || { tail -20 "$WORK/purge.log"; false; }'
after="$(ours)"
check "no file of the package after the purge" '[ -z "$(present)" ] || { present; false; }'
check "no other file naming the program left" \
  '[ "$after" = "$before" ] || { diff <(echo "$before") <(echo "$after"); false; }'
check "the user's music stays" '[ -s "$song" ]'
finish apt-install
