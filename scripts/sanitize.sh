#!/usr/bin/env bash
# Builds tests under a sanitizer and runs them.
#   scripts/sanitize.sh address         ASan + UBSan, the unit tests
#   scripts/sanitize.sh thread          TSan, the unit tests that exercise threads
#   scripts/sanitize.sh address e2e     the gateway binary and end-to-end suites under ASan +
#   scripts/sanitize.sh thread e2e      UBSan or TSan (needs root, like every e2e test)
# The unit pass starts from an empty build-<kind>; the e2e pass reuses it when present.
# E2E_TESTS is the ctest regex of the e2e tests to run and E2E_TARGETS the test programs to
# build (default: the gateway, fault, hostile-LAN, field-speed, live-values and BACnet/SC
# suites; add
# collector_lan_test and "Collector" for the data collector's).
# Any sanitizer report fails the run: the programs stop at the first one with a non-zero
# status, and the e2e fixture fails a test whose gateway or collector printed one.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-address}
part=${2:-unit}
BUILD_DIR=build-$kind
JOBS=${JOBS:-2}
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:exitcode=66

if [ "$part" = e2e ]; then
  # Reports go to standard error, which the fixture reads; an exit code of their own tells
  # them from the gateway's own statuses.
  export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:exitcode=66
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Debug -DQUILLON_SANITIZE="$kind" \
    -DQUILLON_BUILD_BENCH=OFF -DQUILLON_BUILD_E2E=ON
  # shellcheck disable=SC2086
  cmake --build "$BUILD_DIR" -j"$JOBS" --target quillon ${E2E_TARGETS:-gateway_lan_test fault_lan_test hostile_lan_test field_speed_lan_test live_values_lan_test secure_connect_lan_test}
  cd "$BUILD_DIR"
  # Under TSan the fresh image of the gateway may briefly hold a descriptor of the runtime's
  # own (libc.so.6), which the descriptor comparison of the self-restart test takes for a
  # leak; the restart itself runs under TSan in Fault.ConfigurationDeletedAndRecreated.
  exclude=${E2E_EXCLUDE-}
  if [ "$kind" = thread ] && [ -z "${E2E_EXCLUDE+set}" ]; then
    exclude='^Gateway\.EditedConfigurationRestartsInPlace$'
  fi
  ctest --output-on-failure --timeout 600 -L e2e -R "${E2E_TESTS:-^(Gateway|Fault|HostileLan|FieldSpeed|LiveValues|SecureConnect)\.}" \
    ${exclude:+-E "$exclude"}
  exit 0
fi

rm -rf "$BUILD_DIR"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Debug -DQUILLON_SANITIZE="$kind" \
  -DQUILLON_BUILD_BENCH=OFF -DQUILLON_BUILD_E2E=OFF
cd "$BUILD_DIR"
if [ "$kind" = thread ]; then
  cmake --build . -j"$JOBS" --target thread_tests
  while read -r program; do
    [ -n "$program" ] || continue
    echo "tsan: $program"
    timeout 600 "$program" --gtest_brief=1
  done <thread_tests.txt
else
  cmake --build . -j"$JOBS"
  ctest --output-on-failure --timeout 600 -j2 -L unit
fi
