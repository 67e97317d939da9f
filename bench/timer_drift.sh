#!/usr/bin/env bash
# How closely the program's one-second timer keeps to the clock.
#
#   bench/timer_drift.sh [SECONDS]    default 600
#
# Builds bench/timer_drift in build-drift (the bench tree: bench/run.sh
# installs what it needs), runs it for SECONDS firings and
# prints each firing's lateness against its due time (start + k seconds): the
# last one's and the worst. Target: the last firing within 0.2 s of due.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
build=build-drift

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DQELMORIN_BENCH=ON >/dev/null
cmake --build "$build" --target timer_drift -j2 >/dev/null

log=$(mktemp)
trap 'rm -f "$log"' EXIT
echo "timer_drift: $seconds firings of a 1 s timer..." >&2
QT_QPA_PLATFORM=offscreen "$build/bench/timer_drift" "$seconds" >"$log"

awk -v target=0.2 '
    $1 == "start" { start = $2; next }
    {
        late = ($2 - start - $1 * 1e9) / 1e9
        if (n == 0 || late > worst) { worst = late; worstAt = $1 }
        if (n == 0 || late < early) { early = late; earlyAt = $1 }
        n++; last = late; lastAt = $1
    }
    END {
        if (n == 0) { print "no firing logged"; exit 1 }
        printf "firings:          %d\n", n
        printf "last:     %+.6f s against its due time (firing %d)\n", last, lastAt
        printf "worst:    %+.6f s (firing %d)\n", worst, worstAt
        printf "earliest: %+.6f s (firing %d)\n", early, earlyAt
        ok = (last <= target && last >= -target)
        printf "target |last| <= %.1f s: %s\n", target, ok ? "met" : "MISSED"
        exit ok ? 0 : 1
    }' "$log"
