// Staging a 256 MiB update (hashing the archive, then decompressing it into
// the candidate while hashing the output, and syncing it) beside the
// system's own tools over the same archive in the same run: `gzip -dc` to a
// file and `b3sum` (one thread, as our hasher) of the archive. Target: the
// staging at most 1.2 times the sum of the two. KORVANE_STAGING_BENCH_MIB
// sets another size. Wall time on a shared machine: compare side by side.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "mesh_vpn/management/apply/staging.hpp"
#include "support/update_artifacts.hpp"

namespace {

namespace apply = korvane::mesh_vpn::management::apply;

struct Staged {
    std::filesystem::path folder;
    korvane::mesh_vpn::management::ArtifactManifestRecord manifest;
    std::uint64_t uncompressed = 0;

    Staged() {
        const char* mib = std::getenv("KORVANE_STAGING_BENCH_MIB");
        uncompressed = (mib != nullptr ? std::stoull(mib) : 256) << 20;
        std::string pattern = (std::filesystem::temp_directory_path() / "korvane-staging-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
        const auto payload = korvane::test_support::program_like_bytes(uncompressed);
        const auto archive = korvane::test_support::gzip_member(payload);
        manifest = korvane::test_support::manifest_for(archive, payload);
        std::ofstream(folder / apply::kUpdateArchiveName, std::ios::binary)
            .write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
    }
    ~Staged() { std::filesystem::remove_all(folder); }
};

Staged& staged() {
    static Staged instance;
    return instance;
}

void run_shell(benchmark::State& state, const std::string& command) {
    if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
}

void BM_StageCandidate(benchmark::State& state) {
    auto& s = staged();
    for (auto _ : state) {
        std::filesystem::remove(s.folder / apply::kCandidateName);
        if (!apply::unpack_candidate_job(s.folder, s.manifest)) state.SkipWithError("staging failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.uncompressed));
}

void BM_GzipDecompressToFile(benchmark::State& state) {
    auto& s = staged();
    const std::string command = "gzip -dc '" + (s.folder / apply::kUpdateArchiveName).string() + "' > '" +
                                (s.folder / "gzip.out").string() + "'";
    for (auto _ : state)
        run_shell(state, command);
    std::filesystem::remove(s.folder / "gzip.out");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.uncompressed));
}

void BM_B3sumArchive(benchmark::State& state) {
    auto& s = staged();
    const std::string command =
        "b3sum --num-threads 1 '" + (s.folder / apply::kUpdateArchiveName).string() + "' > /dev/null";
    for (auto _ : state)
        run_shell(state, command);
}

BENCHMARK(BM_StageCandidate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_GzipDecompressToFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_B3sumArchive)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
