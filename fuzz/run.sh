#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
# Usage: fuzz/run.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-60}"
if ! command -v clang++-16 >/dev/null; then
  apt-get install -y -qq clang-16 >/dev/null # Debian 12's clang 16 builds our C++23
fi
out=build-fuzz
mkdir -p "$out"
# clang 16 with GCC 12's library: <expected> checks a concepts level clang 16 does not report.
CXX="clang++-16 -std=c++2b -Wno-macro-redefined -D__cpp_concepts=202002L -g -O1 -Isrc"
CXX="$CXX -fsanitize=fuzzer,address,undefined $(pkg-config --cflags stb)"
COMMON="src/util/text.cpp src/util/fs.cpp src/util/log.cpp"
LIBS="$(pkg-config --libs libutf8proc stb)"
$CXX fuzz/id3_skip_fuzz.cpp src/downloader/id3v23.cpp src/downloader/sylt.cpp $COMMON $LIBS -o "$out/id3_skip_fuzz"
$CXX fuzz/lrc_fuzz.cpp src/downloader/sylt.cpp src/downloader/id3v23.cpp $COMMON $LIBS -o "$out/lrc_fuzz"
$CXX fuzz/flac_fuzz.cpp src/downloader/flac_tags.cpp $COMMON $LIBS -o "$out/flac_fuzz"
$CXX fuzz/lyric_text_fuzz.cpp src/platforms/lyric_text.cpp $COMMON $LIBS -o "$out/lyric_text_fuzz"
for t in id3_skip lrc flac lyric_text; do
  corpus="fuzz/corpus/${t%_skip}"
  work="$out/corpus-$t"
  mkdir -p "$work"
  echo "== $t for ${secs}s"
  "$out/${t}_fuzz" -max_total_time="$secs" -max_len=65536 -print_final_stats=1 "$work" "$corpus" 2>&1 | tail -n 4
done
