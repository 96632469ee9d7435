#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under ASan/UBSan, replays each
# target's regression corpus (tests/fuzz/<target>/corpus) and then fuzzes
# each for the given number of seconds (default 60). New findings fail.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$KO_ROOT"
seconds="${1:-60}"

[ -d tests/fuzz ] || { echo "fuzz: no targets"; exit 0; }
out=build-fuzz
mkdir -p "$out"
for src in tests/fuzz/*/fuzz_*.cpp; do
  [ -e "$src" ] || continue
  dir=$(dirname "$src")
  name=$(basename "$src" .cpp)
  # Each target directory lists the sources it needs in sources.txt, include
  # directories in includes.txt and extra libraries in libs.txt.
  mapfile -t extra < <(sed -e 's/#.*//' -e '/^\s*$/d' "$dir/sources.txt" 2>/dev/null || true)
  mapfile -t incs < <(sed -e 's/#.*//' -e '/^\s*$/d' "$dir/includes.txt" 2>/dev/null || true)
  # Extra libraries to link, one linker argument per line (e.g. -lxerces-c).
  mapfile -t libs < <(sed -e 's/#.*//' -e '/^\s*$/d' "$dir/libs.txt" 2>/dev/null || true)
  incflags=()
  for i in "${incs[@]}"; do incflags+=("-I$KO_ROOT/$i"); done
  srcs=("$src")
  for s in "${extra[@]}"; do srcs+=("$KO_ROOT/$s"); done
  clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    "${incflags[@]}" "${srcs[@]}" -o "$out/$name" -luuid -lpthread "${libs[@]}"
  corpus="$dir/corpus"
  mkdir -p "$corpus" "$out/$name.work"
  echo "fuzz: $name: replaying corpus"
  "$out/$name" -runs=0 "$corpus"
  echo "fuzz: $name: fuzzing for ${seconds}s"
  "$out/$name" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
    -artifact_prefix="$out/$name." "$out/$name.work" "$corpus"
done
