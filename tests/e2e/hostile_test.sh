#!/usr/bin/env bash
# The headless program against broken and hostile clients: deeply nested and huge bodies,
# control characters and planted links in names, names too long for the filesystem, an
# endless download under a size cap, more waiting orders than allowed, and a few hundred
# mixed requests; it must stay up, keep its memory and descriptors bounded and touch no
# file outside its orders.
# Usage: hostile_test.sh yorvi-downloader fake-platforms
set -uo pipefail
BIN="$(realpath "$1")"
FAKE="$(realpath "$2")"
TOOLS="$(cd "$(dirname "$0")/../tools" && pwd)"
source "$(dirname "$0")/lib.sh"
cd "$WORK"
export HOME="$WORK/home"
mkdir -p "$HOME" media music outside

python3 -c 'import os; open("media/a.mp3", "wb").write(b"\xff\xfb\x90\x00" + os.urandom(200000))'
python3 "$TOOLS/slow_audio_server.py" media > audio.port 2>/dev/null &
PIDS+=($!)
"$FAKE" -port 0 > fake.out 2>&1 &
PIDS+=($!)
# NetEase's playlists answer 50 MB, with a length (even ids) or chunked (odd ids).
python3 - > big.port 2>/dev/null <<'PY' &
import http.server, socketserver, sys
BODY = b'{"result":{"tracks":[' + b'{"id":1,"name":"' + b"x" * (50 << 20) + b'"}]}}'
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        chunked = int(self.path.rsplit("=", 1)[-1] or 0) % 2 == 1
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        try:
            for i in range(0, len(BODY), 1 << 20):
                piece = BODY[i:i + (1 << 20)]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass
    def log_message(self, *args):
        pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
s = S(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
PY
PIDS+=($!)
wait_for '[ -s audio.port ] && [ -s big.port ] && grep -q "fake platforms on" fake.out' 50
aport=$(head -1 audio.port)
fport=$(grep -o 'http://[^ ]*' fake.out | head -1 | sed 's/.*://')
AUDIO="http://127.0.0.1:$aport"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
YORVI_HOST_ALL="http://127.0.0.1:$fport" YORVI_HOST_NETEASE_WEB="http://127.0.0.1:$(cat big.port)" \
  YORVI_MAX_FILE_BYTES=2097152 YORVI_MIN_FREE_BYTES=1048576 \
  "$BIN" -headless -port "$port" > out.txt 2> err.txt &
pid=$!
PIDS+=($pid)
wait_for 'grep -q 服务已启动 out.txt' 100 || { cat err.txt; echo "FAIL: no start"; exit 1; }
API="http://127.0.0.1:$port/api"

post() { # path body -> "status body"
  curl -s -o reply.txt -w '%{http_code}' -X POST "$API/$1" -H 'Content-Type: application/json' \
    --data-binary "$2"
}
post_file() { # path file -> status
  curl -s -o reply.txt -w '%{http_code}' -X POST "$API/$1" -H 'Content-Type: application/json' \
    --data-binary "@$2"
}
task_field() { # id key -> value of a string member (one task object per line)
  curl -s "$API/tasks" | tr '{' '\n' | grep -F "\"id\":\"$1\"" |
    grep -o "\"$2\":\"[^\"]*\"" | cut -d'"' -f4
}
count_tasks() { curl -s "$API/tasks" | grep -o '"id":"' | wc -l; }
count_status() { # status id... -> how many of those tasks have that status
  curl -s "$API/tasks" | python3 -c '
import json, sys
ids = set(sys.argv[2:])
print(sum(t["id"] in ids and t["status"] == sys.argv[1] for t in json.load(sys.stdin)))' "$@"
}
wait_final() { # id -> status once final
  for _ in $(seq 100); do
    s=$(task_field "$1" status)
    case "$s" in completed | error | paused) echo "$s"; return ;; esac
    sleep 0.1
  done
  echo "$s"
}
download() { # fileName(JSON-escaped) url -> task id
  post download "{\"url\":\"$2\",\"saveDir\":\"$WORK/music\",\"fileName\":\"$1\"}" > /dev/null
  sed -n 's/^{"id":"\([^"]*\)".*/\1/p' reply.txt
}
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
fd_count() { ls "/proc/$pid/fd" | wc -l; }
alive() { kill -0 "$pid" 2>/dev/null; }

# Warm up the request threads and the clients, then take the idle figures.
for _ in $(seq 20); do curl -s -o /dev/null "$API/tasks"; done
curl -s -o /dev/null "$API/search?keyword=warm&source=kw"
sleep 0.5
idle_rss=$(rss_kb)
idle_fds=$(fd_count)
echo "idle: VmRSS ${idle_rss} kB, ${idle_fds} descriptors"

echo "[${SECONDS}s] oversize platform answers"
# Eight playlist answers of 50 MB at once, four announced and four chunked: each is refused
# at the platform bound, and the peak resident size stays far below what parsing them costs.
echo 5 > "/proc/$pid/clear_refs" 2>/dev/null # the peak starts again from here
peak0=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
seq 8 | xargs -P 8 -I{} curl -s -o "playlist{}.txt" -w '%{http_code}\n' "$API/playlist?id={}" > playlist.codes
peak1=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
echo "peak resident size: ${peak0} kB -> ${peak1} kB"
check "oversize playlists: 502 each" '[ "$(grep -c 502 playlist.codes)" = 8 ]'
check "oversize playlists: the message names the bound" \
  '[ "$(cat playlist1.txt)" = "歌单获取失败：平台响应过大（超过 8 MiB）" ] && [ "$(cat playlist1.txt)" = "$(cat playlist2.txt)" ]'
check "oversize playlists: peak grows by less than 200 MB" '[ $((peak1 - peak0)) -lt 204800 ]'

echo "[${SECONDS}s] nesting"
# Crash shapes: nesting far beyond any parser's stack.
python3 -c 'open("nested.json", "w").write("[" * 70000)'
check "70,000 '[' to /api/download: 400" '[ "$(post_file download nested.json)" = 400 ]'
check "70,000 '[' to /api/open-folder: 400" '[ "$(post_file open-folder nested.json)" = 400 ]'
check "alive after nesting" 'alive'

echo "[${SECONDS}s] huge bodies"
# Memory: bodies at the 8 MiB limit, several at once.
python3 -c 'open("big.json", "w").write("[" * (8 << 20))'
seq 19 | xargs -P 5 -I{} curl -s -o /dev/null -X POST "$API/download" \
  -H 'Content-Type: application/json' --data-binary @big.json
sleep 0.5
after_rss=$(rss_kb)
echo "after 19 bodies of 8 MiB: VmRSS ${after_rss} kB"
check "alive after huge bodies" 'alive'
check "memory bounded (< idle + 100 MB)" '[ "$after_rss" -lt $((idle_rss + 102400)) ]'

echo "[${SECONDS}s] names"
# A NUL in the name must not cut it short (notes.txt would drop the forced extension).
id=$(download 'notes.txt\u0000' "$AUDIO/a.mp3")
check "NUL name completes" '[ "$(wait_final "$id")" = completed ]'
check "NUL name saved as notes.txt_.mp3" '[ -f music/notes.txt_.mp3 ] && [ ! -e music/notes.txt ]'

# Links planted at the temporary and the final name point at a file outside the folder.
echo "precious" > outside/victim
victim_sum=$(sha256sum outside/victim | cut -d' ' -f1)
ln -s "$WORK/outside/victim" music/evil.mp3.downloading
ln -s "$WORK/outside/victim" music/.evil.mp3.yorvi-tmp
id=$(download evil "$AUDIO/a.mp3")
check "planted links: download completes" '[ "$(wait_final "$id")" = completed ]'
check "planted links: victim unchanged" '[ "$(sha256sum outside/victim | cut -d" " -f1)" = "$victim_sum" ]'
check "planted links: file in place, not a link" '[ -f music/evil.mp3 ] && [ ! -L music/evil.mp3 ]'

# A name of 330 bytes of CJK text: shortened at a character, extension kept.
long=$(python3 -c 'print("晴天雨天阴天" * 19)')
id=$(download "$long" "$AUDIO/a.mp3")
check "long CJK name completes" '[ "$(wait_final "$id")" = completed ]'
saved=$(task_field "$id" savePath)
check "long CJK name shortened" 'python3 -c "
import os, sys
n = os.path.basename(sys.argv[1]).encode()
sys.exit(not (n.endswith(b\".mp3\") and len(n) + 12 <= 255 and os.path.isfile(sys.argv[1])))" "$saved"'

echo "[${SECONDS}s] endless body"
# An endless body under a cap of 2 MiB.
id=$(download endless "$AUDIO/endless.mp3")
check "endless body fails" '[ "$(wait_final "$id")" = error ]'
check "endless body: size-cap message" '[ "$(task_field "$id" errorMsg)" = "文件超过大小上限 2 MB，已停止下载" ]'
check "endless body: no temporary file" '[ -z "$(ls -A music | grep -E "downloading|yorvi-tmp|yorvi-tag")" ]'
check "endless body: no final file" '[ ! -e music/endless.mp3 ]'

# The free-space margin (1 MiB here) on a filesystem of 1.5 MiB: an endless body stops at the
# margin, never at a full disk, however much smaller the margin is than the check interval.
mkdir -p small
if mount -t tmpfs -o size=1536k tmpfs small 2>/dev/null; then
  extra_cleanup() { umount "$WORK/small" 2>/dev/null; }
  post download "{\"url\":\"$AUDIO/endless.mp3\",\"saveDir\":\"$WORK/small\",\"fileName\":\"fill\"}" > /dev/null
  id=$(sed -n 's/^{"id":"\([^"]*\)".*/\1/p' reply.txt)
  check "small disk: the transfer fails" '[ "$(wait_final "$id")" = error ]'
  check "small disk: stopped at the margin, not by a full disk" \
    '[ "$(task_field "$id" errorMsg)" = "磁盘剩余空间不足，已停止下载（需保留 1 MB 可用空间）" ]'
  check "small disk: nothing left behind" '[ -z "$(ls -A small)" ]'
  umount small
else
  echo "SKIP: no small tmpfs here (needs root); the free-space margin is checked with a given free space in transfer_test"
fi

echo "[${SECONDS}s] mixed requests"
# Descriptors: a few hundred mixed requests (cancelled transfers, refused probes, searches,
# failed orders), then back to near idle.
for i in $(seq 30); do
  id=$(download "c$i" "$AUDIO/a.mp3?slow=1")
  sleep 0.05
  post cancel-task "{\"id\":\"$id\"}" > /dev/null
done
for i in $(seq 60); do
  post probe-audio "{\"url\":\"http://127.0.0.1:$aport/a.mp3?n=$i\"}" > /dev/null
done
for src in kw kg wy tx all kw kg wy tx all; do
  for i in $(seq 6); do curl -s -o /dev/null "$API/search?keyword=song$i&source=$src"; done
done
for i in $(seq 40); do
  post download "{\"url\":\"http://127.0.0.1:1/gone.mp3\",\"saveDir\":\"$WORK/music\",\"fileName\":\"f$i\"}" > /dev/null
done
for i in $(seq 40); do curl -s -o /dev/null "$API/tasks"; done
sleep 3 # the fakes close idle connections after 2 s
busy_fds=$(fd_count)
echo "after mixed requests: ${busy_fds} descriptors (idle ${idle_fds})"
ls -l "/proc/$pid/fd" 2>/dev/null | awk '{print $NF}' | sed 's/[0-9][0-9]*/N/g' | sort | uniq -c | sort -rn | head -5
check "descriptors back near idle (< idle + 16)" '[ "$busy_fds" -lt $((idle_fds + 16)) ]'
closewait=$(ss -tnp state close-wait 2>/dev/null | grep -c "pid=$pid,")
echo "connections in CLOSE-WAIT: $closewait"
check "few connections left in CLOSE-WAIT" '[ "$closewait" -le 8 ]'

echo "[${SECONDS}s] full queue"
# Failed tasks for the retries below.
RETRIED=()
for i in $(seq 48); do
  RETRIED+=("$(download "r$i" "http://127.0.0.1:1/r.mp3")")
done
check "48 failed tasks" 'wait_for "[ \$(count_status error \${RETRIED[*]}) = 48 ]" 100'
# A full queue: one slow transfer at a time, 200 orders queued, 8 waiting; the 9th is
# refused at once and leaves nothing behind.
post concurrency '{"maxConcurrent":1}' > /dev/null
download running "$AUDIO/a.mp3?rate=2000" > /dev/null
for i in $(seq 200); do
  printf '{"url":"http://127.0.0.1:1/q.mp3","saveDir":"%s","fileName":"q%d"}\n' "$WORK/music" "$i"
done > orders.txt
python3 - "$API/download" orders.txt <<'PY'
import sys, urllib.request
for line in open(sys.argv[2]):
    req = urllib.request.Request(sys.argv[1], data=line.encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req).read()
PY
before=$(count_tasks)
WAITERS=()
for i in $(seq 8); do
  curl -s -o "wait$i.txt" -X POST "$API/download" -H 'Content-Type: application/json' \
    -d "{\"url\":\"http://127.0.0.1:1/w.mp3\",\"saveDir\":\"$WORK/music\",\"fileName\":\"w$i\"}" &
  WAITERS+=($!)
  PIDS+=($!)
done
check "8 orders wait" 'wait_for "[ \$(count_tasks) = $((before + 8)) ]" 50'
start=$(date +%s%N)
status=$(post download "{\"url\":\"http://127.0.0.1:1/x.mp3\",\"saveDir\":\"$WORK/music\",\"fileName\":\"ninth\"}")
elapsed=$((($(date +%s%N) - start) / 1000000))
check "the 9th waiting order gets 503 at once (${elapsed} ms)" '[ "$status" = 503 ] && [ $elapsed -lt 2000 ]'
check "503 says the queue is full" '[ "$(cat reply.txt)" = "下载队列已满，请稍后再试" ]'
check "the 9th leaves no task" '[ "$(count_tasks)" = $((before + 8)) ]'
kill "${WAITERS[@]}" 2>/dev/null
check "waiting orders whose clients left are gone" 'wait_for "[ \$(count_tasks) = $before ]" 50'

echo "[${SECONDS}s] retries on a full queue"
# A retry of each failed task, each client giving up after 2 s: 8 wait, the rest are refused
# at once, and the routes that share the long threads still answer meanwhile.
for id in "${RETRIED[@]}"; do
  curl -s -m 2 -o "retry-$id.txt" -w '%{http_code}' -X POST "$API/retry-task" \
    -H 'Content-Type: application/json' -d "{\"id\":\"$id\"}" > "retry-$id.code" &
done
sleep 0.5
threads_busy=$(ls "/proc/$pid/task" | wc -l)
slowest=0
answers=""
for route in "search?keyword=x&source=kw" "download" "source-request" "playlist?id=abc"; do
  method=GET
  case "$route" in download | source-request) method=POST ;; esac
  r=$(curl -s -m 3 -o /dev/null -w '%{http_code} %{time_total}' -X "$method" "$API/$route" \
    -H 'Content-Type: application/json' --data-binary '{"url":"http://127.0.0.1:1/y.mp3","fileName":"y"}')
  ms=$(awk '{printf "%d", $2 * 1000}' <<<"$r")
  echo "  $route: $r"
  answers+="  $route: $r"$'\n'
  [ "${r%% *}" != 000 ] || ms=9999
  [ "$ms" -le "$slowest" ] || slowest=$ms
done
check "search, download, source-request and playlist answer during the retries (slowest ${slowest} ms)" \
  '[ "$slowest" -lt 1000 ]'
echo "threads during the retries: $threads_busy"
check "a new order meanwhile is refused at once: the retries fill the waiting places" \
  'grep -q "^  download: 503" <<<"$answers"'
wait_for '! jobs -r | grep -q curl' 40
refused=$(cat retry-*.code | grep -o 503 | wc -l)
check "retries past the 8 that wait are refused with 503 ($refused)" '[ "$refused" -ge 40 ]'
check "the 503 says the queue is full" 'grep -qx "下载队列已满，请稍后再试" "$(grep -l 503 retry-*.code | head -1 | sed "s/code$/txt/")"'
check "refused and abandoned retries leave their tasks failed, not pending" \
  '[ "$(count_status error "${RETRIED[@]}")" = 48 ]'
check "alive at the end" 'alive'
finish "hostile"
