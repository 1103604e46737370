// ausfuehren of a program that exits at once, against a bare posix_spawn + waitpid of the same
// program: the runner's own cost per run (pipes, end notice, reading, decoding).
#include "tools/lauf.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

constexpr const char* programm = "/bin/true";

void BM_ausfuehren(benchmark::State& state) {
    for (auto _ : state) {
        Lauf l = ausfuehren(programm, {}, 10);
        if (l.code != 0) state.SkipWithError("child failed");
        benchmark::DoNotOptimize(l);
    }
}

void BM_posixSpawnWaitpid(benchmark::State& state) {
    char* argv[] = {const_cast<char*>(programm), nullptr};
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawn(&pid, programm, nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("spawn failed");
            break;
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
        }
        benchmark::DoNotOptimize(status);
    }
}

} // namespace

BENCHMARK(BM_ausfuehren)->UseRealTime();
BENCHMARK(BM_posixSpawnWaitpid)->UseRealTime();

// The two are compared with each other, so their repetitions are interleaved in random order:
// a change of the machine's load during the run then affects both alike.
int main(int argc, char** argv) {
    std::vector<char*> argumente(argv, argv + argc);
    std::string verschraenkt = "--benchmark_enable_random_interleaving=true";
    bool gegeben = false;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]).starts_with("--benchmark_enable_random_interleaving"))
            gegeben = true;
    if (!gegeben) argumente.insert(argumente.begin() + 1, verschraenkt.data());
    int anzahl = static_cast<int>(argumente.size());
    benchmark::Initialize(&anzahl, argumente.data());
    if (benchmark::ReportUnrecognizedArguments(anzahl, argumente.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
