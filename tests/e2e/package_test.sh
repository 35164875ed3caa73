#!/usr/bin/env bash
# The Debian package: lintian, the menu entry and AppStream validators, its control fields,
# permissions and checksums, and the program run from the unpacked tree, which shows that
# everything it reads resolves from the installed layout rather than the build folder.
# Usage: package_test.sh PACKAGE.deb
set -uo pipefail
DEB="$(realpath "$1")"
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/lib.sh"
for tool in lintian desktop-file-validate appstreamcli dpkg-deb curl; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/setup)"; exit 1; }
done
APP_ID=io.github.yorvi.musicdownloader
BUILTIN="OrvathSVIP音源v1.3.0.protected.js"

# lintian: no error and no warning (informational tags are shown, not counted).
lintian --fail-on error,warning --display-info "$DEB" >"$WORK/lintian.out" 2>&1
rc=$?
grep -E '^[EWIP]: ' "$WORK/lintian.out"
check "lintian: no errors or warnings" '[ $rc = 0 ]'

ROOT="$WORK/root"
dpkg-deb -x "$DEB" "$ROOT" || { echo "FAIL: unpack"; exit 1; }
dpkg-deb -e "$DEB" "$WORK/control" || { echo "FAIL: control"; exit 1; }
touch "$WORK/unpacked"
field() { sed -n "s/^$1: //p" "$WORK/control/control"; }
check "desktop entry valid" 'desktop-file-validate "$ROOT/usr/share/applications/$APP_ID.desktop"'
appstreamcli validate --no-net --pedantic "$ROOT/usr/share/metainfo/$APP_ID.metainfo.xml" >"$WORK/as.out" 2>&1
rc=$?
check "AppStream file valid" '[ $rc = 0 ] && ! grep -qE "^[EWIP]:" "$WORK/as.out" || { cat "$WORK/as.out"; false; }'
check "AppStream version is the package's" 'grep -q "<release version=\"$(field Version)\"" "$ROOT/usr/share/metainfo/$APP_ID.metainfo.xml"'
check "section sound, maintainer set" '[ "$(field Section)" = sound ] && [ -n "$(field Maintainer)" ]'
check "depends on the linked libraries and xdg-open" \
  'field Depends | grep -q "libmicrohttpd" && field Depends | grep -q "xdg-utils"'
if [ -n "$(find "$ROOT" -name '*-gtk.so')" ]; then
  check "depends on WebKitGTK for the window" 'field Depends | grep -q "libwebkit2gtk-4.1-0"'
fi
check "checksums of every file" '(cd "$ROOT" && md5sum --quiet -c "$WORK/control/md5sums")'
check "every file has a checksum" \
  '[ "$(wc -l <"$WORK/control/md5sums")" = "$(find "$ROOT" -type f | wc -l)" ]'
# Owned by root; folders 0755, the program 0755, every other file 0644.
bad="$(dpkg-deb -c "$DEB" | awk '
  $2 != "root/root" { print; next }
  /^d/ && $1 != "drwxr-xr-x" { print; next }
  /^-/ && $6 == "./usr/bin/yorvi-downloader" { if ($1 != "-rwxr-xr-x") print; next }
  /^-/ && $1 != "-rw-r--r--" { print }')"
check "owners and permissions" '[ -z "$bad" ] || { echo "$bad"; false; }'
for f in usr/bin/yorvi-downloader usr/share/doc/yorvi-downloader/copyright \
         usr/share/doc/yorvi-downloader/changelog.gz usr/share/man/man1/yorvi-downloader.1.gz \
         usr/share/icons/hicolor/48x48/apps/$APP_ID.png usr/share/icons/hicolor/128x128/apps/$APP_ID.png \
         usr/share/icons/hicolor/256x256/apps/$APP_ID.png usr/share/icons/hicolor/scalable/apps/$APP_ID.svg; do
  check "ships /$f" '[ -s "$ROOT/$f" ]'
done
# Every npm package bundled into the page is named in the copyright file.
if [ -d "$HERE/../../frontend/node_modules" ]; then
  bundled="$(cd "$HERE/../../frontend" && npm ls --omit=dev --all --parseable 2>/dev/null |
             tail -n +2 | sed 's|.*/node_modules/||' | sort -u)"
  named="$(grep -o 'frontend/node_modules/[^ ]*/\*' "$ROOT/usr/share/doc/yorvi-downloader/copyright" |
           sed 's|frontend/node_modules/||; s|/\*$||' | sort -u)"
  check "copyright names every bundled package" \
    '[ "$bundled" = "$named" ] || { diff <(echo "$bundled") <(echo "$named"); false; }'
fi

# The unpacked program, started from an unrelated folder with no display and no session bus.
BIN="$ROOT/usr/bin/yorvi-downloader"
DATA="$ROOT/usr/share/yorvi-downloader"
mkdir -p "$WORK/cwd" "$WORK/home"
export HOME="$WORK/home" XDG_DATA_HOME="$WORK/xdg" DISPLAY= WAYLAND_DISPLAY=
export DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/no-bus" YORVI_HOST_ALL=http://127.0.0.1:1
unset YORVI_GUI_PLUGIN
pid=
start() {
  (cd "$WORK/cwd" && exec "$BIN" -headless -port 0) >"$WORK/run.out" 2>"$WORK/run.err" &
  pid=$!
  PIDS+=("$pid")
  wait_for 'grep -q "服务已启动" "$WORK/run.out"' 100
  base="$(grep -o 'http://127.0.0.1:[0-9]*' "$WORK/run.out" | head -1)"
}
stop() { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }
start
check "unpacked program serves the page" 'curl -s "$base/" | grep -q "<title>Brisel音乐下载器 ♪</title>"'
cfg="$(curl -s "$base/api/config")"
check "reports the package's version" 'echo "$cfg" | grep -q "\"version\":\"$(field Version)\""'
check "built-in script looked for in the data folder" \
  'echo "$cfg" | grep -q "\"scriptPath\":\"$DATA/$BUILTIN\""'
check "no script: 404" '[ "$(curl -s -o /dev/null -w "%{http_code}" "$base/api/source-script")" = 404 ]'
if [ -n "$(find "$ROOT" -name '*-gtk.so')" ]; then
  curl -s --max-time 30 "$base/api/select-dir" >/dev/null
  check "window plugin loaded from the unpacked tree" \
    'grep -q "选择目录异常: no session bus" "$WORK/run.err" &&
     grep -q "$ROOT/usr/lib/.*/yorvi-downloader-gtk.so" "/proc/$pid/maps"'
fi
# A package that ships the built-in script: served from the data folder; an upload goes to
# the user's data folder, and a GET falls back to the data folder when it vanishes.
mkdir -p "$DATA" && printf 'builtin();' >"$DATA/$BUILTIN"
check "built-in script served" '[ "$(curl -s "$base/api/source-script")" = "builtin();" ]'
stored="$(curl -s -X POST --data-binary 'mine();' "$base/api/source-script")"
check "upload stored in the user's data folder" \
  'echo "$stored" | grep -q "\"path\":\"$XDG_DATA_HOME/yorvi-downloader/custom-source.js\"" &&
   [ "$(cat "$XDG_DATA_HOME/yorvi-downloader/custom-source.js")" = "mine();" ]'
check "upload served" '[ "$(curl -s "$base/api/source-script")" = "mine();" ]'
stop
start
check "upload chosen at the next start" \
  'curl -s "$base/api/config" | grep -q "\"scriptPath\":\"$XDG_DATA_HOME/yorvi-downloader/custom-source.js\""'
rm "$XDG_DATA_HOME/yorvi-downloader/custom-source.js"
check "vanished upload: the data folder's script" \
  '[ "$(curl -s -D "$WORK/h" "$base/api/source-script")" = "builtin();" ] && grep -qi "^X-Yorvi-Source-Kind: builtin" "$WORK/h"'
check "remove names the data folder's script" \
  'curl -s -X DELETE "$base/api/source-script" | grep -q "\"path\":\"$DATA/$BUILTIN\""'
stop
check "nothing written into the unpacked tree but the test's script" \
  '[ "$(find "$ROOT" -newer "$WORK/unpacked" -type f)" = "$DATA/$BUILTIN" ]'
finish package
