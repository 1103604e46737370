// ausfuehren of a program that exits at once, against a bare posix_spawn + waitpid of the same
// program: the runner's own cost per run (pipes, end notice, reading, decoding).
#include "tools/lauf.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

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

BENCHMARK_MAIN();
