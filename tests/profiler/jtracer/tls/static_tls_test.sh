#!/usr/bin/env bash
# Usage: static_tls_test.sh <shared library> <most bytes>
# Fails when the library's thread-local segment is larger than the bound.
set -euo pipefail
lib=$1
bound=$2
size=$(readelf -lW "$lib" | awk '$1 == "TLS" { print $6 }')
if [ -z "$size" ]; then
  echo "$lib: no thread-local segment"
  exit 0
fi
bytes=$((size))
echo "$lib: thread-local segment of $bytes bytes (at most $bound)"
if [ "$bytes" -gt "$bound" ]; then
  echo "too large: move big thread-local objects to the heap (a thread-local pointer)" >&2
  readelf -sW "$lib" | awk '$4 == "TLS" { print $3, $8 }' | sort -n | tail -5 >&2
  exit 1
fi
