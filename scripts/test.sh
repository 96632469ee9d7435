#!/usr/bin/env bash
# Builds everything and runs the whole test suite:
#   1. the release build (with debug info) and every ctest test (unit and e2e);
#   2. the unit tests again, built with AddressSanitizer and UBSan;
#   3. the shared-memory ring buffer, the profiler's table, output and record tests and its concurrency and
#      sampling event tests, and the daemon's registry lock and outbox tests under ThreadSanitizer;
#   4. the fuzz targets for a bounded time under ASan, plus their regression corpora.
# Installs any missing Debian package first. Usage: bash scripts/test.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$KO_ROOT"

ko_install_packages

# Each stage's heading also says how long the run has taken so far: wall
# time, then the processor time (user, system) of the script itself and of
# everything it ran ("times" runs in this shell: a subshell would not see it).
stage() {
  echo "== $* (at ${SECONDS}s)"
  times
}

stage "release build and tests"
ko_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build && ctest --output-on-failure -j "$(ko_jobs)" --timeout 600)

stage "sanitizer build (address, undefined) and unit tests"
# Only the unit tests run here, so only they (and what they link) are built.
cmake -S "$KO_ROOT" -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKO_SANITIZE=address,undefined \
  -DKO_BUILD_BENCH=OFF
cmake --build build-asan -j "$(ko_jobs)" --target ko_unit_tests
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$(ko_jobs)" -L unit --timeout 600)

stage "thread-sanitizer build of the ring buffer, the profiler's table, output, record, staging, concurrency, sampling and channel-race tests and the daemon's concurrency tests"
cmake -S "$KO_ROOT" -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKO_SANITIZE=thread \
  -DKO_BUILD_BENCH=OFF -DKO_BUILD_JAVA=OFF
cmake --build build-tsan -j "$(ko_jobs)" --target shm_helper shm_segment_test shm_rambo_test shm_rambo_stress_test \
  jtracer_tables_test jtracer_output_test jtracer_records_test jtracer_events_test jtracer_commands_test \
  daemon_concurrency_test
# The agent under a controller is among them: the binding's threads of an
# agent that never deregisters (no daemon is there) are joined at exit.
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$(ko_jobs)" \
  -R '(^|/)Shm|^Tables|^FileSink|^OutputText|^RecordsTest|^StagingTest|^Concurrency\.|^Sampling\.|^RegistryLockModes\.|^OutboxOrder\.|^ChannelRace\.|^Controlled\.Threads' \
  --timeout 600)

stage "fuzzing"
bash "$KO_ROOT/scripts/fuzz.sh" "${KO_FUZZ_SECONDS:-60}"

stage "all tests passed"
