// The QR raster of the pairing content, and of a text far beyond any symbol's capacity (a
// hand-edited token file of megabytes): the second must cost no more than the first.
#include "qr/qr.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

const std::string paarung = "tovan-app://koppeln?u=https%3A%2F%2Fmac.tail1234.ts.net&t="
                            "Q7bXk2Lm9PzR4tYw8NcVh3JdF6sGa1Ue";

void BM_rasterPaarung(benchmark::State& state) {
    for (auto _ : state) {
        auto r = QR::raster(paarung, "M");
        if (!r) state.SkipWithError("no raster");
        benchmark::DoNotOptimize(r);
    }
}

void BM_rasterViermegabyte(benchmark::State& state) {
    const std::string riesig(4 << 20, 'x');
    for (auto _ : state) {
        auto r = QR::raster(riesig, "M");
        if (r) state.SkipWithError("a raster for 4 MB");
        benchmark::DoNotOptimize(r);
    }
}

} // namespace

BENCHMARK(BM_rasterPaarung);
BENCHMARK(BM_rasterViermegabyte);
BENCHMARK_MAIN();
