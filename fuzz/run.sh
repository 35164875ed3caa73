#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each on its kept corpus.
# Usage: fuzz/run.sh [seconds per target, default 60] [target ...]
# scripts/test runs every target for a short budget; long runs pass a larger number.
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-60}"
shift || true
out="${FUZZ_OUT:-build-fuzz}"
mkdir -p "$out"
# Debian 12's clang 16 with GCC 12's library (clang 14 cannot build std::expected of
# non-trivial types). <expected> checks a concepts level clang 16 does not report, though it
# handles everything <expected> uses.
CXX="clang++-16 -std=c++2b -D__cpp_concepts=202002L -Wno-builtin-macro-redefined"
CXX="$CXX -Wno-macro-redefined -g -O1 -Isrc -fsanitize=fuzzer,address,undefined"
CXX="$CXX $(pkg-config --cflags stb kissfft-float libmpg123 flac) -I$out/include"
# The one header CMake generates, with the project's version.
mkdir -p "$out/include"
version="$(sed -n 's/^project(yorvi-downloader VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)"
printf '#pragma once\n#define YORVI_VERSION "%s"\n' "$version" >"$out/include/yorvi_config.h"
LIBS="$(pkg-config --libs libutf8proc stb libcurl kissfft-float libmpg123 flac)"
COMMON="src/util/text.cpp src/util/percent.cpp src/util/error.cpp src/util/fs.cpp src/util/log.cpp src/util/json.cpp
        src/os/files_posix.cpp src/os/process_posix.cpp src/os/locale_posix.cpp
        src/os/thread_name_posix.cpp src/os/heap_posix.cpp src/os/stop.cpp"
declare -A SOURCES=(
  [id3_skip]="src/downloader/id3v23.cpp src/downloader/id3_text.cpp src/downloader/sylt.cpp"
  [lrc]="src/downloader/sylt.cpp src/downloader/id3_text.cpp src/downloader/id3v23.cpp"
  [flac]="src/downloader/flac_tags.cpp"
  [lyric_text]="src/platforms/lyric_text.cpp"
  [content_range]="src/downloader/content_range.cpp src/resolve/media_link.cpp src/net/url.cpp
                   src/net/public_address.cpp"
  [media_link]="src/resolve/media_link.cpp src/net/url.cpp src/net/public_address.cpp"
  [public_address]="src/resolve/media_link.cpp src/net/url.cpp src/net/public_address.cpp"
  [request]="src/downloader/types.cpp src/downloader/rules.cpp src/resolve/media_link.cpp src/net/url.cpp
             src/net/public_address.cpp src/server/source_request_decode.cpp
             src/platforms/lyric_text.cpp src/audio_check/report.cpp src/server/task_json.cpp"
  [audio_check]="src/audio_check/pcm.cpp src/audio_check/analysis.cpp src/audio_check/report.cpp
                 src/audio_header/audio_header.cpp"
)
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(id3_skip lrc flac lyric_text content_range media_link public_address request audio_check)
fi
# Each source is compiled once into its own object (again only when a source or header is
# newer), then every target is linked from the objects it needs.
mkdir -p "$out/obj"
object() {
  local o="$out/obj/$(echo "$1" | tr '/' '_').o"
  if [ ! -f "$o" ] || [ -n "$(find "$1" src -newer "$o" -name '*.h' -o -newer "$o" -path "$1" | head -1)" ]; then
    $CXX -c "$1" -o "$o"
  fi
  echo "$o"
}
for t in "${targets[@]}"; do
  objs=()
  # shellcheck disable=SC2086
  for src in "fuzz/${t}_fuzz.cpp" ${SOURCES[$t]} $COMMON; do
    objs+=("$(object "$src")")
  done
  $CXX "${objs[@]}" $LIBS -o "$out/${t}_fuzz"
done
status=0
for t in "${targets[@]}"; do
  corpus="fuzz/corpus/${t%_skip}"
  work="$out/corpus-$t"
  mkdir -p "$work"
  echo "== $t for ${secs}s"
  if ! "$out/${t}_fuzz" -max_total_time="$secs" -max_len=65536 -print_final_stats=1 \
      -artifact_prefix="$out/$t-" "$work" "$corpus" >"$out/$t.log" 2>&1; then
    status=1
    tail -n 40 "$out/$t.log"
  else
    grep -E '^stat::(number_of_executed_units|new_units_added)' "$out/$t.log" || true
  fi
done
exit "$status"
