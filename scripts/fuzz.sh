#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under ASan/UBSan, replays each
# target's regression corpus (tests/fuzz/<target>/corpus) and then fuzzes
# each for the given number of seconds (default 60), several side by side.
# New findings fail.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$KO_ROOT"
seconds="${1:-60}"

[ -d tests/fuzz ] || { echo "fuzz: no targets"; exit 0; }
out=build-fuzz
mkdir -p "$out"
jobs=$(ko_jobs)
[ "$jobs" -le 4 ] || jobs=4
sanitize=(-fsanitize=address,undefined -fno-sanitize-recover=undefined)

# The JDK's JNI headers, for targets whose includes.txt says "@jni".
jni_includes() {
  local javac jdk
  javac=$(command -v javac) || { echo "fuzz: @jni needs a JDK (javac)" >&2; return 1; }
  jdk=$(dirname "$(dirname "$(readlink -f "$javac")")")
  echo "$jdk/include"
  echo "$jdk/include/linux"
}

# Compiles the files of archive.txt (globs relative to the repo root, one a
# line; "!glob" leaves files out) into lib<target>.a, in parallel. Linking
# the archive pulls in only what the target needs.
build_archive() {
  local dir="$1" name="$2"; shift 2
  local patterns=() files=() skip=() f p s keep
  mapfile -t patterns < <(sed -e 's/#.*//' -e '/^\s*$/d' "$dir/archive.txt")
  for p in "${patterns[@]}"; do
    [ "${p:0:1}" = "!" ] && skip+=("$KO_ROOT/${p:1}")
  done
  for p in "${patterns[@]}"; do
    [ "${p:0:1}" = "!" ] && continue
    for f in $KO_ROOT/$p; do
      [ -e "$f" ] || { echo "fuzz: $name: nothing matches $p" >&2; return 1; }
      keep=1
      for s in "${skip[@]}"; do
        # shellcheck disable=SC2053
        [[ "$f" == $s ]] && keep=0
      done
      [ "$keep" -eq 0 ] || files+=("$f")
    done
  done
  local objs="$out/$name.objs"
  rm -rf "$objs" "$out/lib$name.a"
  mkdir -p "$objs"
  printf '%s\n' -std=c++20 -g -O1 -fsanitize=fuzzer-no-link "${sanitize[@]}" "$@" >"$objs/flags.rsp"
  for f in "${files[@]}"; do
    printf '%s\0%s\0' "$f" "$objs/$(echo "${f#"$KO_ROOT"/}" | tr '/' '_').o"
  done | xargs -0 -n 2 -P "$jobs" sh -c 'exec clang++ @"$0" -c "$1" -o "$2"' "$objs/flags.rsp"
  ar rcs "$out/lib$name.a" "$objs"/*.o
}
targets=()
for src in tests/fuzz/*/fuzz_*.cpp; do
  [ -e "$src" ] || continue
  dir=$(dirname "$src")
  name=$(basename "$src" .cpp)
  # Each target directory lists the sources it needs in sources.txt, include
  # directories in includes.txt ("@jni": the JDK's JNI headers), extra
  # libraries in libs.txt, and in archive.txt the sources linked as an
  # archive (for a target that needs part of a large library).
  mapfile -t extra < <(sed -e 's/#.*//' -e '/^\s*$/d' "$dir/sources.txt" 2>/dev/null || true)
  mapfile -t incs < <(sed -e 's/#.*//' -e '/^\s*$/d' "$dir/includes.txt" 2>/dev/null || true)
  # Extra libraries to link, one linker argument per line (e.g. -lxerces-c).
  mapfile -t libs < <(sed -e 's/#.*//' -e '/^\s*$/d' "$dir/libs.txt" 2>/dev/null || true)
  incflags=()
  for i in "${incs[@]}"; do
    if [ "$i" = "@jni" ]; then
      while read -r j; do incflags+=("-I$j"); done < <(jni_includes)
    else
      incflags+=("-I$KO_ROOT/$i")
    fi
  done
  srcs=("$src")
  for s in "${extra[@]}"; do srcs+=("$KO_ROOT/$s"); done
  archive=()
  if [ -f "$dir/archive.txt" ]; then
    echo "fuzz: $name: building its archive"
    build_archive "$dir" "$name" "${incflags[@]}"
    archive=("$out/lib$name.a")
  fi
  clang++ -std=c++20 -g -O1 -fsanitize=fuzzer "${sanitize[@]}" \
    "${incflags[@]}" "${srcs[@]}" "${archive[@]}" -o "$out/$name" -luuid -lpthread "${libs[@]}"
  corpus="$dir/corpus"
  mkdir -p "$corpus" "$out/$name.work"
  echo "fuzz: $name: replaying corpus"
  "$out/$name" -runs=0 "$corpus"
  targets+=("$name:$corpus")
done

# The targets fuzz side by side, each on one processor, as many at a time as
# the build used; each one's output goes to its log, shown when it fails.
fuzz_one() {
  local name="${1%%:*}" corpus="${1#*:}"
  "$out/$name" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
    -artifact_prefix="$out/$name." "$out/$name.work" "$corpus" >"$out/$name.log" 2>&1
}
failed=0
running=()
wait_oldest() {
  local entry="${running[0]}"
  running=("${running[@]:1}")
  if wait "${entry%%:*}"; then
    echo "fuzz: ${entry#*:}: no findings in ${seconds}s"
  else
    echo "fuzz: ${entry#*:}: FAILED; the end of its log:"
    tail -n 40 "$out/${entry#*:}.log"
    failed=1
  fi
}
for t in "${targets[@]}"; do
  [ "${#running[@]}" -lt "$jobs" ] || wait_oldest
  echo "fuzz: ${t%%:*}: fuzzing for ${seconds}s"
  fuzz_one "$t" &
  running+=("$!:${t%%:*}")
done
while [ "${#running[@]}" -gt 0 ]; do wait_oldest; done
exit "$failed"
