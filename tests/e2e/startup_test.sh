#!/usr/bin/env bash
# Starts the built program as a user would and checks start-up: options, port choice,
# banner, headless and browser modes, and that the binary alone serves the interface.
set -uo pipefail
BIN="$(realpath "$1")"
source "$(dirname "$0")/lib.sh"
cd "$WORK"
export HOME="$WORK/home"
mkdir -p "$HOME"
# Holds a loopback port open until the test ends; the port lands in $WORK/held.<arg>.
hold_port() {
  python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1)
print(s.getsockname()[1], flush=True); time.sleep(600)' "$1" > "$WORK/held.$1" 2>/dev/null &
  PIDS+=($!)
  for _ in $(seq 50); do [ -s "$WORK/held.$1" ] && break; sleep 0.1; done
}
wait_banner() { # file -> port
  for _ in $(seq 100); do
    if grep -q '服务已启动' "$1" 2>/dev/null; then
      grep -o 'http://127.0.0.1:[0-9]*' "$1" | head -1 | sed 's/.*://'
      return
    fi
    sleep 0.1
  done
}

# Help and bad options.
"$BIN" -h > out.txt 2> err.txt; rc=$?
check "-h exits 0" '[ $rc = 0 ]'
check "-h prints usage" 'grep -q "以无窗口后台服务模式运行" err.txt'
"$BIN" -bogus > out.txt 2> err.txt; rc=$?
check "unknown option exits 2" '[ $rc = 2 ]'
check "unknown option names the flag" 'grep -q "flag provided but not defined: -bogus" err.txt && grep -q "Usage of" err.txt'
"$BIN" -port abc > out.txt 2> err.txt; rc=$?
check "bad port value exits 2" '[ $rc = 2 ]'

# Headless with the default port rule (-port 0), serving the embedded interface.
free45678=no
python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",45678))' 2>/dev/null && free45678=yes
"$BIN" -headless -port 0 > headless.out 2> headless.err &
PIDS+=($!)
port=$(wait_banner headless.out)
check "banner printed" '[ -n "$port" ]'
check "banner form" 'grep -qx "♪ Brisel音乐下载器服务已启动: http://127.0.0.1:$port" headless.out'
check "headless line" 'grep -qx "处于无窗口服务模式，请在浏览器中打开以上地址。" headless.out'
page=$(curl -s "http://127.0.0.1:$port/")
check "index page embedded" 'echo "$page" | grep -q "<title>Brisel音乐下载器 ♪</title>"'
check "index language" 'echo "$page" | grep -q "lang=\"zh-CN\""'
asset=$(echo "$page" | grep -o '/assets/index-[A-Za-z0-9_-]*\.js' | head -1)
code=$(curl -s -o /dev/null -w '%{http_code} %{content_type}' "http://127.0.0.1:$port$asset")
check "script asset served" '[ "$code" = "200 text/javascript; charset=utf-8" ]'
check "favicon served" '[ "$(curl -s -o /dev/null -w "%{http_code}" http://127.0.0.1:$port/favicon.ico)" = 200 ]'
cfg=$(curl -s "http://127.0.0.1:$port/api/config")
check "config answers" 'echo "$cfg" | grep -q "\"defaultDownloadDir\":\"$HOME/Music/YorViMusic\""'
check "default folder created" '[ -d "$HOME/Music/YorViMusic" ]'
check "script path beside the executable" 'echo "$cfg" | grep -q "\"scriptPath\":\"$(dirname "$BIN")/OrvathSVIP音源v1.3.0.protected.js\""'

# Explicit port already taken: exit 1 with the log line.
hold_port 0
taken=$(cat "$WORK/held.0")
"$BIN" -headless -port "$taken" > out.txt 2> err.txt; rc=$?
check "taken explicit port exits 1" '[ $rc = 1 ]'
check "bind failure logged" 'grep -Eq "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} 绑定本地网络端口失败: .*address already in use" err.txt'
"$BIN" -headless -port 70000 > out.txt 2> err.txt; rc=$?
check "port above 65535 exits 1" '[ $rc = 1 ]'

# Default port: 45678 when free, another one when it is taken (here by the first instance).
if [ "$free45678" = yes ]; then
  check "default port 45678" '[ "$port" = 45678 ]'
else
  echo "note: port 45678 was in use before the test; only the fall-back is checked"
fi
"$BIN" -headless -port -5 > d2.out 2>&1 &
PIDS+=($!)
p2=$(wait_banner d2.out)
check "45678 taken: another port" '[ -n "$p2" ] && [ "$p2" != 45678 ]'

# No window possible: the browser is started with the address, and serving goes on.
mkdir -p fakebin
cat > fakebin/xdg-open <<'SH'
#!/bin/sh
printf '%s\n' "$@" > "$OPENED_LOG"
SH
chmod +x fakebin/xdg-open
OPENED_LOG="$WORK/opened.txt" PATH="$WORK/fakebin:$PATH" DISPLAY= WAYLAND_DISPLAY= \
  "$BIN" -port 0 > browser.out 2>&1 &
PIDS+=($!)
bp=$(wait_banner browser.out)
for _ in $(seq 50); do [ -s opened.txt ] && break; sleep 0.1; done
check "browser fallback line" 'grep -qx "正在打开系统浏览器..." browser.out'
check "browser opened with the address" '[ "$(cat opened.txt 2>/dev/null)" = "http://127.0.0.1:$bp" ]'
check "still serving after the browser" '[ "$(curl -s -o /dev/null -w "%{http_code}" http://127.0.0.1:$bp/api/tasks)" = 200 ]'

finish
