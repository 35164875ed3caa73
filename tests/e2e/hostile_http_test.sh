#!/usr/bin/env bash
# Broken and hostile HTTP clients against the headless program: a request with 200 MB of
# headers, thousands of mixed requests (descriptors, threads and memory return to their
# idle level), the listen backlog, and the page's own calls staying prompt while
# transfers hang, hundreds of orders wait and a hundred clients drip their headers.
set -uo pipefail
BIN="$(realpath "$1")"
FAKE="$(realpath "$2")"
FIXTURES="$(realpath "$3")"
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/lib.sh"
cd "$WORK"
export HOME="$WORK/home"
mkdir -p "$HOME" music
export YORVI_HOST_ALL=http://127.0.0.1:1 # platform calls fail at once, never leave the machine

"$FAKE" -port 0 -fixtures "$FIXTURES" > fake.log 2>&1 &
PIDS+=($!)
wait_for 'grep -q "fake platforms on" fake.log' 50
fake=$(grep -o 'http://127.0.0.1:[0-9]*' fake.log | head -1)

"$BIN" -headless -port 0 > out.txt 2> err.txt &
pid=$!
PIDS+=($pid)
extra_cleanup() { wait "$pid" 2>/dev/null; } # no file written into the work folder as it goes
wait_for 'grep -q 服务已启动 out.txt' 100
port=$(grep -o 'http://127.0.0.1:[0-9]*' out.txt | head -1 | sed 's/.*://')
api="http://127.0.0.1:$port"
clients() { python3 "$HERE/hostile_http.py" "$port" "$@"; }
fds() { ls "/proc/$pid/fd" | wc -l; }
threads() { ls "/proc/$pid/task" | wc -l; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
settle() { sleep 6.5; } # idle workers end after 5 s, and their memory goes back after that

curl -s -o /dev/null "$api/api/tasks"
settle
fd0=$(fds)
th0=$(threads)
rss0=$(rss_kib)
echo "idle: $fd0 descriptors, $th0 threads ($(cat /proc/$pid/task/*/comm | sort | uniq -c | tr -s ' \n' ' ')), ${rss0} KiB resident"

backlog=$(ss -ltnH "sport = :$port" | awk '{print $3}')
check "listen backlog of at least 128 (got $backlog)" '[ "${backlog:-0}" -ge 128 ]'

r=$(clients bigheaders 200)
echo "$r"
check "200 MB of headers: 431 after the first few hundred KiB" \
  'grep -q "^HTTP/1.1 431" <<<"$r" && [ "$(sed -n "s/^sent //p" <<<"$r")" -lt 50000000 ]'
rss1=$(rss_kib)
check "200 MB of headers: resident memory within 10 MB of idle ($rss0 -> $rss1 KiB)" \
  '[ $((rss1 - rss0)) -lt 10240 ]'

r=$(clients refusals)
echo "$r"
expected="header-65536 200 1
header-65537 431 1
header-81472 431 1
header-81625 431 1
header-147456 431 1
header-196608 431 1
cookie-51700 200 1
cookie-65537 431 1
cookie-70000 431 1
cookie-90000 431 1
cookies-5000 200 1
cookies-20000 431 1
cookies-65536 431 1
many-headers 431 1
coding-xchunked 501 1
coding-chunked,identity 501 1
length-+19 400 1
length--1 400 1
length-abc 400 1
length-19,19 400 1
no-host 400 1
no-target 400 1
expect-100MB 413 1"
check "every head, coding and length is answered once, as the table says" '[ "$r" = "$expected" ]'

start=$(date +%s)
r=$(clients mixed 6000)
echo "$r in $(($(date +%s) - start)) s; during the burst: $(fds) descriptors, $(threads) threads"
check "mixed requests answered" '[ "$(sed -n "s/^done //p" <<<"$r")" -gt 4000 ]'
settle
fd1=$(fds)
th1=$(threads)
rss2=$(rss_kib)
echo "after: $fd1 descriptors, $th1 threads, ${rss2} KiB resident"
ls -l "/proc/$pid/fd" | awk '{print $NF}' | sed 's/[0-9]*]$/]/' | sort | uniq -c
check "descriptors back within 4 of idle ($fd0 -> $fd1)" '[ "$fd1" -le $((fd0 + 4)) ]'
check "threads back to idle ($th0 -> $th1)" '[ "$th1" -le $((th0 + 1)) ]'
check "resident memory back within 10 MB of idle ($rss0 -> $rss2 KiB)" \
  '[ $((rss2 - rss0)) -lt 10240 ]'

# Three transfers that hang after the response head take the engine's three places.
for n in 1 2 3; do
  curl -s -o /dev/null -X POST "$api/api/download" -H 'Content-Type: application/json' \
    -d "{\"url\":\"$fake/stall.mp3\",\"format\":\"mp3\",\"saveDir\":\"$WORK/music\",\"fileName\":\"hang$n\"}"
done
check "three transfers hang" 'wait_for "[ \$(ls music/*.downloading 2>/dev/null | wc -l) = 3 ]" 50'
r=$(clients freeze "$fake/stall.mp3" "$WORK/music" 260 100)
echo "$r"
slowest=$(sed -n 's/^slowest //p' <<<"$r")
check "tasks, config, cancel and the page answer within 300 ms (slowest $slowest ms)" \
  '[ -n "$slowest" ] && [ "$slowest" -lt 300 ] && ! grep -q answered <<<"$r"'
check "every dripping client is cut after the head time-out" 'grep -q "^drippers cut 100$" <<<"$r"'
check "still serving" '[ "$(curl -s -m 2 -o /dev/null -w "%{http_code}" "$api/api/tasks")" = 200 ]'
finish "hostile_http"
