#!/bin/sh
# Crash safety of erasure over many rounds: each round SIGKILLs a child in the middle of an
# erasure by source and a purge (or of their completion at rest) and checks the reopened
# database. The test suite runs a few rounds of the same loop.
#   bench/erasure/crash_rounds.sh [rounds] [build dir]
set -eu
rounds="${1:-50}"
build="${2:-build}"
KORVANE_ERASURE_CRASH_ROUNDS="$rounds" exec "$build/bin/erasure_crash_test" --gtest_brief=1
