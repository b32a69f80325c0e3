// The one main of bench_fluid; every other source of this folder only registers
// benchmarks.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
