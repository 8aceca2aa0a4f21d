#!/usr/bin/env bash
# The sanitizer pass, built with clang into directories of its own:
#  1. build-asan/: the whole test suite under AddressSanitizer and
#     UndefinedBehaviorSanitizer (LeakSanitizer runs with ASan on Linux), with
#     the libFuzzer targets built alongside;
#  2. build-tsan/: the tests that run threads, under ThreadSanitizer;
#  3. a short smoke run of each fuzz target on its seed corpus.
# Any sanitizer report fails the pass. QM_FUZZ_SECONDS sets the smoke run's
# length per target (default 20).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${QM_JOBS:-2}"
fuzz_seconds="${QM_FUZZ_SECONDS:-20}"
bash "$root/scripts/deps.sh" test
for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "sanitize.sh: $tool is needed (clang, libclang-rt-dev)" >&2; exit 1; }
done

configure() {  # build-dir sanitizers extra-cmake-args...
  local dir="$1" sanitizers="$2"
  shift 2
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DQM_SANITIZE="$sanitizers" "$@" >/dev/null
}

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: whole suite" >&2
asan="$root/build-asan"
configure "$asan" address,undefined -DQM_BUILD_FUZZ=ON
cmake --build "$asan" -j "$jobs"
(cd "$asan" && ctest --output-on-failure -j "$jobs" --timeout 600)

echo "== ThreadSanitizer: threaded tests" >&2
tsan="$root/build-tsan"
# host_test drives the library through the host layer with a second thread
# cancelling; emulator_test reads and writes the emulated device from two
# threads. base_test's lock order tests run one thread (and fork for their
# death tests), so it stays out. serve_units_test runs the eSCL server's worker,
# its reaper and the handlers' calls on a scripted device.
threaded=(platform_tests exports_test command_test stream_test pipeline_test transfer_test hardening_test
          decode_limits_test host_test emulator_test serve_units_test)
configure "$tsan" thread
cmake --build "$tsan" -j "$jobs" --target "${threaded[@]}"
for t in "${threaded[@]}"; do
  binary="$(find "$tsan/tests" -type f -name "$t" -perm -u+x | head -n 1)"
  echo "-- $t" >&2
  "$binary" --gtest_brief=1
done

echo "== Fuzz smoke: ${fuzz_seconds}s per target" >&2
corpus="$asan/fuzz/corpus"
"$asan/fuzz/qm_fuzz_seeds" "$corpus"
for target in stream decoders replies; do
  work="$asan/fuzz/smoke/$target"
  mkdir -p "$work"
  echo "-- $target" >&2
  "$asan/fuzz/${target}_fuzzer" -max_total_time="$fuzz_seconds" -timeout=25 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/" "$work" "$corpus/$target" \
      "$root/fuzz/regressions/$target" 2>&1 | grep -E "DONE|stat::number_of_executed_units|ERROR|SUMMARY|FINDING" >&2 ||
    true
  # Artifacts are crashes, leaks, time-outs or out-of-memory inputs.
  if compgen -G "$work/crash-*" >/dev/null || compgen -G "$work/leak-*" >/dev/null ||
     compgen -G "$work/timeout-*" >/dev/null || compgen -G "$work/oom-*" >/dev/null; then
    echo "sanitize.sh: fuzz target $target found a fault; inputs in $work" >&2
    exit 1
  fi
done
echo "sanitizer pass clean" >&2
