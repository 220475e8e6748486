// For benchmark programs whose rig runs threads of its own (a runtime, a
// relay, engines): the rig is made on first use and ended by the program's
// own `main` once the benchmarks have run, before `exit` destroys the
// function-local statics (message formats, loggers, caches) that the rig's
// threads may still be using. A rig kept as a function-local static of its
// own would be destroyed by `exit` after every static made after it, while
// its threads still ran: a crash at the end of some runs. Header only.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <vector>

namespace korvane::bench {

// What ends the rigs made so far, last made first.
inline std::vector<std::function<void()>>& rig_endings() {
    static std::vector<std::function<void()>> endings;
    return endings;
}

// The program's one `T`, made on first use; ended by `end_program_rigs`.
template <class T>
T& program_rig() {
    static T* const rig = [] {
        auto* made = new T();
        rig_endings().emplace_back([made] { delete made; });
        return made;
    }();
    return *rig;
}

inline void end_program_rigs() {
    auto& endings = rig_endings();
    while (!endings.empty()) {
        auto ending = std::move(endings.back());
        endings.pop_back();
        ending();
    }
}

}  // namespace korvane::bench

// The program's `main` (in place of Google Benchmark's): runs the
// benchmarks, then ends the rigs.
#define KORVANE_BENCHMARK_MAIN_ENDING_RIGS()                              \
    int main(int argc, char** argv) {                                     \
        benchmark::Initialize(&argc, argv);                               \
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
        benchmark::RunSpecifiedBenchmarks();                              \
        benchmark::Shutdown();                                            \
        korvane::bench::end_program_rigs();                               \
        return 0;                                                         \
    }
