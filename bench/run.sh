#!/usr/bin/env bash
# bench/run.sh   builds QELMORIN and its benchmark programs in build-bench and
#                prints the table of figures: each against its floor, as the
#                median of paired runs, with its bound.
# Takes about twenty minutes; exits 1 when a figure is outside its bound.
# bench/run.sh --only burst,pages,footprint   measures only the figures named
# (start, cpu, steady, extract, burst, pages, slowpage, footprint).
# QELMORIN_BENCH_PORT (27470 by default) is the port of the program's local
# rate page in those figures. The burst, pages, slowpage and footprint figures run the program as
# root in a private mount namespace, where the trust store holds the benchmark's own CA.
set -euo pipefail
cd "$(dirname "$0")/.."

# Installs what is missing of the Debian packages the benchmark needs (the
# lists are in dev).
./dev packages bench

build=${QELMORIN_BENCH_BUILD:-build-bench}
# The program's one fetch goes to a port on this machine where nothing listens:
# it fails at once, with no name to resolve and no traffic off the machine.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DQELMORIN_BENCH=ON -DQELMORIN_RATE_URL=https://127.0.0.1:9/ \
    -DQELMORIN_BENCH_PORT="${QELMORIN_BENCH_PORT:-27470}" >/dev/null
cmake --build "$build" --target qelmorin qelmorin_floor qelmorin_firstframe \
    qelmorin_steady_memory qelmorin_bench_extract qelmorin_repaints qelmorin_bench_board \
    qelmorin_bench_slowname >/dev/null
exec python3 bench/run.py "$build" "$@"
