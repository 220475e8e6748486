// The replay program of a fuzz target, built by plain g++ in the test build:
// runs the target's seeds and then every file named on the command line (a
// folder stands for the files in it), so that CTest replays the committed
// corpus and every saved finding under the sanitizers.
//
//   <target>_replay [--write-seeds FOLDER] [FILE|FOLDER]...
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness/fuzz_seeds.hpp"

namespace {

namespace fs = std::filesystem;

bool replay_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    const korvane::fuzz::Input input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(input.data(), input.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t replayed = 0;
    for (const korvane::fuzz::Input& seed : korvane::fuzz::seeds()) {
        LLVMFuzzerTestOneInput(seed.data(), seed.size());
        ++replayed;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--write-seeds") == 0 && i + 1 < argc) {
            if (!korvane::fuzz::write_seeds(argv[++i])) return 1;
            continue;
        }
        const fs::path path(argv[i]);
        std::error_code error;
        if (fs::is_directory(path, error)) {
            std::vector<fs::path> files;
            for (const auto& entry : fs::directory_iterator(path)) {
                if (entry.is_regular_file()) files.push_back(entry.path());
            }
            std::sort(files.begin(), files.end());
            for (const auto& file : files) {
                if (!replay_file(file)) return 1;
                ++replayed;
            }
        } else if (fs::exists(path, error)) {
            if (!replay_file(path)) return 1;
            ++replayed;
        }
        // A folder that does not exist (no finding saved yet) holds nothing.
    }
    std::printf("replayed %zu inputs\n", replayed);
    return 0;
}
