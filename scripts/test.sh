#!/bin/sh
# Builds the relay and runs every test: a plain optimised build, then the
# relay again with the portable pipe poller for the integration and load
# suites alone, the Windows program under wine (below), then the same suites
# as the first under AddressSanitizer+UBSan and ThreadSanitizer, then every
# fuzzer for 15 seconds (scripts/fuzz.sh).
# Usage: scripts/test.sh [rel|portable|wine|asan|tsan|fuzz ...]   (default: all six)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" test
for extra in "$root"/scripts/deps-*.sh; do
  [ -x "$extra" ] && "$extra"
done

cpus=$(nproc)
# Most tests spend their time waiting on the relay's timers, so run more
# of them at once than there are CPUs.
jobs=$((cpus * 4))
[ "$jobs" -lt 8 ] && jobs=8

export ASAN_OPTIONS="halt_on_error=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# The names, on one line, of the tests in a ctest log that failed and then
# passed when run again: a result line ("Test #12: name ....***Failed", or
# Timeout, or Exception) and later "Test #12: name ....   Passed".
passedOnRerun() {
  awk '
    match($0, /Test +#[0-9]+: [^ ]+ /) {
      t = substr($0, RSTART, RLENGTH - 1)
      sub(/^Test +#[0-9]+: /, "", t)
      rest = substr($0, RSTART + RLENGTH)
      if (rest ~ /^[. ]*[*][*][*]/ && rest !~ /[*][*][*](Skipped|Not Run)/) failed[t] = 1
      else if (rest ~ /^[. ]*Passed/) passed[t] = 1
    }
    END { for (t in failed) if (t in passed) print t }' "$1" | sort | tr '\n' ' ' | sed 's/ $//'
}

suite() {
  name=$1
  shift
  dir="$root/build/test-$name"
  echo "== $name build"
  cmake -S "$root" -B "$dir" -G Ninja -DVANTOREL_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$cpus" ${only:+--target $only}
  echo "== $name tests"
  # A test that fails is run once more before the suite counts it as failed;
  # the output of both runs stays in the log, and the line after the run
  # names every test that passed only the second time.
  log="$dir/ctest-output.log"
  { rc=0
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 --repeat until-pass:2 \
       ${labels:+-L "$labels"} ${unlabels:+-LE "$unlabels"} || rc=$?
    echo "$rc" >"$log.status"; } 2>&1 | tee "$log"
  rc=$(cat "$log.status")
  flaky=$(passedOnRerun "$log")
  if [ -n "$flaky" ]; then
    echo "== $name: passed only on rerun: $flaky"
  else
    echo "== $name: no reruns"
  fi
  [ "$rc" -eq 0 ] || exit "$rc"
}

# A suite builds these targets alone and runs the tests with these labels
# alone and without those, where they are set.
only=""
labels=""
unlabels=""

# The Windows program, cross-built, under wine: its unit tests, then the
# suites of the relay, the region lookup and reachability, run by a Linux
# build against tests/wine/relay, which stands in for the binary.
wine_suite() {
  echo "== wine build"
  "$root/scripts/deps.sh" packages wine64
  "$root/scripts/build-windows.sh" tests
  export VANTOREL_EXE="$root/build/windows/VantorelRelay.exe" VANTOREL_WINE_DIR="$root/build/test-wine/prefixes"
  export VANTOREL_UNDER_WINE=1
  rm -rf "$VANTOREL_WINE_DIR"
  echo "== wine unit tests"
  # Some open sockets on the loopback interface: in a namespace of their own.
  VANTOREL_EXE="$root/build/windows/tests/unit_tests.exe" \
    unshare -n sh -c 'ip link set lo up && exec "$0" --gtest_brief=1' "$root/tests/wine/relay"
  only=it_tests labels='^(it|region|reach)$' unlabels=panel
  suite wine -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOREL_RELAY_UNDER_TEST="$root/tests/wine/relay"
}

set -- ${*:-rel portable wine asan tsan fuzz}
for s in "$@"; do
  case "$s" in
    rel) suite rel -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
    portable) only="VantorelRelay it_tests" labels='^(it|load|fleet)$' unlabels=panel
              suite portable -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOREL_POLLER=portable
              only="" labels="" unlabels="" ;;
    wine) (wine_suite) ;;
    asan) suite asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address ;;
    tsan) suite tsan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread ;;
    fuzz) echo "== fuzz"; "$root/scripts/fuzz.sh" 15 ;;
    *) echo "unknown suite $s" >&2; exit 2 ;;
  esac
done
