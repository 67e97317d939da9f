// The cut of the rates out of a large rate page against the parser alone.
//
//   qelmorin_bench_extract PAGE [benchmark options]
//
// BM_extractRates: extractRates on PAGE as a 200 response with a UTF-8
// Content-Type (decode, parse, find both ids, text content, cut, free).
// BM_gumboParse: gumbo_parse and gumbo_destroy_output of the same bytes,
// nothing else.

#include "board/rates.h"

#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string g_page;

void BM_extractRates(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming(); // the copy of the body is the fetch's, not the cut's
        qelmorin::HttpResult result;
        result.response = qelmorin::HttpResponse{200, "text/html; charset=utf-8", g_page};
        state.ResumeTiming();
        auto outcome = qelmorin::extractRates("https://127.0.0.1/", std::move(result));
        if (!outcome.buy || !outcome.sell || outcome.failure)
            state.SkipWithError("the page gave no rates");
        benchmark::DoNotOptimize(outcome);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(g_page.size()));
}

void BM_gumboParse(benchmark::State &state)
{
    for (auto _ : state) {
        GumboOutput *output = gumbo_parse(g_page.c_str());
        benchmark::DoNotOptimize(output);
        gumbo_destroy_output(&kGumboDefaultOptions, output);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(g_page.size()));
}

BENCHMARK(BM_extractRates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gumboParse)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char *argv[])
{
    benchmark::Initialize(&argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PAGE [benchmark options]\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    g_page.assign(std::istreambuf_iterator<char>(file), {});
    if (g_page.empty()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
