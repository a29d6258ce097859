#!/usr/bin/env bash
# Runs one test program whole: all its tests in one process, in an order shuffled by a seed that
# is drawn afresh each run (or taken from HB_SUITE_SEED) and printed, so that a test leaning on
# what ran before it, or on a neighbour, fails and its order replays.
#
#   cmake/whole-suite.sh PROGRAM LIMIT_SECONDS
#
# The program's whole output goes to <program>.whole.log in the working folder; what is printed
# is the seed, gtest's summary and, for each test that failed (or was running when the program
# crashed or ran past LIMIT_SECONDS), its own output, at most 80 lines of it.
set -uo pipefail
program=$1
limit=$2
name=$(basename "$program")
seed=${HB_SUITE_SEED:-$(($(od -An -N4 -tu4 /dev/urandom) % 99999 + 1))}
log=$PWD/$name.whole.log
echo "$name: all tests in one process, shuffled with seed $seed"
echo "replay: $program --gtest_shuffle --gtest_random_seed=$seed"
echo "output: $log"
# Past the limit the program is ended where it stands, and the test it was in is named.
timeout -k 30 "$limit" "$program" --gtest_shuffle --gtest_random_seed="$seed" \
  --gtest_color=no >"$log" 2>&1
status=$?
[ "$status" = 124 ] && echo "$name: still running after $limit s: stopped"
# gtest's summary: from its last "[==========] ... ran." line on.
sed -n '/^\[==========\] .* ran\./,$p' "$log"
[ "$status" = 0 ] && exit 0
echo "$name: exit status $status"
echo "--- the failed tests' output ---"
# A test that failed ends with its FAILED line; one without an end is the one the program stopped
# in. Each is printed from its RUN line: its first 30 lines (where its first failure usually is)
# and its last 50; past the tenth test, only their names.
awk '
  /^\[ RUN      \] / { name = $4; n = 0; delete lines }
  name != "" { lines[++n] = $0 }
  /^\[       OK \] / || /^\[  SKIPPED \] / { name = "" }
  /^\[  FAILED  \] / && name != "" { t = $4; sub(/,$/, "", t); if (t == name) { flush(); name = "" } }
  END { if (name != "") flush() }
  function flush(   i) {
    if (++shown > 10) { printf "\n--- %s (its output is in the log) ---\n", name; return }
    printf "\n--- %s ---\n", name
    for (i = 1; i <= n; i++) {
      if (i == 31 && n > 80) { printf "  [... %d lines ...]\n", n - 80; i = n - 50 }
      else print lines[i]
    }
  }' "$log"
exit 1
