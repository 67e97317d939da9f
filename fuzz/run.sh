#!/usr/bin/env bash
# Fuzzes the rate extraction for SECONDS (default 60) on the seed corpus.
#
#   fuzz/run.sh [SECONDS]
#
# Builds fuzz_rates with clang in build-fuzz, runs it on a copy of
# fuzz/corpus (the seeds stay as they are) and prints the executions and the
# coverage reached. Exits non-zero on a crash, a sanitizer report, a broken
# property, a timeout or running out of memory; the input that did it is kept
# in build-fuzz/artifacts/.
#
# Limits:
# -max_len=65536    a rate page's interesting structure fits in 64 KiB.
# -timeout=25       gumbo 0.10.1 spends time quadratic in the nesting depth on
#                   some markup (unclosed formatting elements, nested lists and
#                   blocks); the slowest 64 KiB pages of that kind found
#                   ("<a><div>" or "<dd><dl>" over and over) take about 1.5 s
#                   in this build on a busy 2-core machine. 25 s is well over
#                   ten times that, so gumbo's known quadratic cases never trip
#                   it and a page that does (a loop that does not end, a worse
#                   blow-up) is a finding.
# -rss_limit_mb=2048  a 64 KiB page needs a few tens of MiB; more is a leak or
#                   a blow-up worth seeing.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build-fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The build's own lines go to its log, shown only where it fails.
echo "fuzz_rates: building it with clang in $build/" >&2
if ! { CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
           -DBUILD_TESTING=OFF -DQELMORIN_FUZZ=ON \
       && cmake --build "$build" --target fuzz_rates; } >"$work/build.log" 2>&1; then
    cat "$work/build.log" >&2
    echo "fuzz_rates: the build FAILED" >&2
    exit 1
fi

mkdir "$work/corpus"
cp fuzz/corpus/* "$work/corpus/"
mkdir -p "$build/artifacts"
log="$build/fuzz_rates.log"

echo "fuzz_rates: ${seconds} s on $(ls fuzz/corpus | wc -l) seed inputs" >&2
status=0
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
"$build/fuzz/fuzz_rates" "$work/corpus" -max_total_time="$seconds" -max_len=65536 -timeout=25 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/" \
    >"$log" 2>&1 || status=$?

# The last progress line ("#N DONE cov: C ft: F corp: ...") and the totals.
grep -E '^#[0-9]+' "$log" | tail -n 1 >&2 || true
grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done )' "$log" >&2 || true
if [ "$status" -ne 0 ]; then
    echo "fuzz_rates FAILED (exit $status); log: $log" >&2
    grep -E 'ERROR|SUMMARY|fuzz_rates:|runtime error|Test unit written' "$log" >&2 || tail -n 40 "$log" >&2
    exit "$status"
fi
echo "fuzz_rates: no crash" >&2
