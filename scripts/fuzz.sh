#!/bin/bash
# Builds the libFuzzer targets of fuzz/ (clang++-14, ASan+UBSan) and runs
# each for SECONDS (default 30), as many at once as there are CPUs to use.
# Usage: scripts/fuzz.sh [SECONDS] [NAME...]   NAME: first_line, info, panel, ...
# The seeds in fuzz/corpus/NAME are only read; what a run learns goes to
# build/fuzz/corpus/NAME, and an input that fails is kept under
# build/fuzz/findings/. Exits non-zero when any fuzzer finds something.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
secs=30
if [ $# -gt 0 ] && [ -n "${1##*[!0-9]*}" ]; then
  secs=$1
  shift
fi

"$root/scripts/deps.sh" build
"$root/scripts/deps.sh" packages clang-14 libclang-rt-14-dev

cpus=$(nproc)
out="$root/build/fuzz"
CXX=clang++-14 cmake -S "$root/fuzz" -B "$out" -G Ninja >/dev/null
cmake --build "$out" -j "${BUILD_JOBS:-$cpus}"

if [ $# -eq 0 ]; then
  set --
  for f in "$root"/fuzz/fuzz_*.cpp; do
    n=$(basename "$f" .cpp)
    set -- "$@" "${n#fuzz_}"
  done
fi

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
mkdir -p "$out/findings" "$out/logs"

# One fuzzer: its log goes to build/fuzz/logs/NAME.log.
run() {
  local name=$1 bin="$out/fuzz_$1" seeds="$root/fuzz/corpus/$1" scratch="$out/corpus/$1"
  local dict=() log="$out/logs/$1.log"
  [ -f "$root/fuzz/dict/$name.dict" ] && dict=(-dict="$root/fuzz/dict/$name.dict")
  mkdir -p "$scratch"
  # stdout is closed: the panel's sign-in writes log lines there.
  local rc=0
  "$bin" "$scratch" "$seeds" "${dict[@]}" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$out/findings/$name-" >"$log" 2>&1 || rc=$?
  echo "$rc" >"$out/logs/$name.rc"
}

# A summary line per fuzzer, in the order given.
report() {
  local name=$1 rc=$2 log="$out/logs/$1.log" execs result
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  [ -n "$execs" ] || execs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
  if [ "$rc" -eq 0 ]; then
    result=ok
  else
    result="FAILED ($(grep -m1 -o 'property failed: .*\|ERROR: [A-Za-z]*Sanitizer: [a-z-]*\|ERROR: libFuzzer: [a-z-]*' "$log" || echo "exit $rc"))"
    art=$(sed -n 's/.*Test unit written to //p' "$log" | tail -1)
    [ -n "$art" ] && result="$result, input $art"
  fi
  printf '%-12s %12s execs in %ss  %s\n' "$name" "${execs:-0}" "$secs" "$result"
}

for name in "$@"; do
  [ -x "$out/fuzz_$name" ] || { echo "no fuzzer $name" >&2; exit 2; }
done

running=0
for name in "$@"; do
  rm -f "$out/logs/$name.rc"
  if [ "$running" -ge "$cpus" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run "$name" &
  running=$((running + 1))
done
wait

failed=0
passed=0
for name in "$@"; do
  rc=$(cat "$out/logs/$name.rc" 2>/dev/null || echo 1)
  report "$name" "$rc"
  if [ "$rc" -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
