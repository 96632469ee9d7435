#!/bin/bash
# Installs the build into a temporary prefix and builds a small agent
# against that prefix alone, once with pkg-config and once with the CMake
# package, then runs both.
#   sdk_test.sh <build dir> <C compiler> <cmake>
set -euo pipefail
build=$1 cc=$2 cmake=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/ko-sdk-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" > "$work/install.log"
for header in kocommon.h kosock.h koshm.h koshm_layout.h kobind.h kotransport.h skelbind.h; do
  test -f "$prefix/include/quillet/$header" || { echo "missing include/quillet/$header"; exit 1; }
done

# pkg-config, from a copy of the source outside the tree: only the prefix is seen.
cp "$here/myagent.c" "$work/myagent.c"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
echo "pkg-config: $(pkg-config --cflags --libs skelbind)"
"$cc" -std=c11 -Wall -Wextra -Werror "$work/myagent.c" $(pkg-config --cflags --libs skelbind) -o "$work/agent-pc"
(cd /; env -u LD_LIBRARY_PATH "$work/agent-pc") | tee "$work/out-pc"
grep -q "agent sdkAgent uuid .* ok$" "$work/out-pc"

# kobind alone: an agent that does not use skelbind.
sed -e '/skelbind.h/d' -e 's/logAgent_getCurrentProcessId()/ko_createKOSTRING2("0")/' \
    -e 's/atoi(pid->data) == (int)getpid()/1/' "$work/myagent.c" > "$work/plain.c"
"$cc" -std=c11 -Wall -Wextra -Werror "$work/plain.c" $(pkg-config --cflags --libs kobind) -o "$work/agent-plain"
env -u LD_LIBRARY_PATH "$work/agent-plain" | grep -q " ok$"

# The CMake package.
"$cmake" -S "$here/project" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DAGENT_SOURCE="$work/myagent.c" > "$work/configure.log"
"$cmake" --build "$work/cmake-build" > "$work/build.log"
env -u LD_LIBRARY_PATH "$work/cmake-build/myagent" | tee "$work/out-cmake"
grep -q "agent sdkAgent uuid .* ok$" "$work/out-cmake"
# The example Java agent runs from the install tree with no options (no
# daemon here: it says so and keeps trying).
if [ -n "${KO_JAVA:-}" ]; then
  mkdir -p "$work/pipes"
  cd /
  KO_PIPE_DIR=$work/pipes "$KO_JAVA" -jar "$prefix/java/example-agent.jar" > "$work/out-java" 2>&1 &
  java_pid=$!
  trap 'kill "$java_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
  for _ in $(seq 300); do
    grep -q "no agent controller" "$work/out-java" && grep -q " in process " "$work/out-java" && break
    sleep 0.1
  done
  kill "$java_pid"
  wait "$java_pid" || true
  cat "$work/out-java"
  grep -q "^example agent: Example Java Agent (.*) in process" "$work/out-java"
  grep -q "no agent controller" "$work/out-java"
  grep -q "example agent: deregistered" "$work/out-java"
fi
echo "sdk test: ok"
