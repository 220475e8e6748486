/*
 * Saves the target's seeds as a starting corpus, one binary file per seed, numbered from 0 in the
 * order seeds() returns them, and stops at the first failure with a message on stderr.
 */
#include "harness/fuzz_seeds.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace korvane::fuzz {

bool write_seeds(const char* folder) {
    std::error_code error;
    // A folder that already exists is no error; seed files of the same name are overwritten.
    std::filesystem::create_directories(folder, error);
    if (error) {
        std::fprintf(stderr, "cannot create %s: %s\n", folder, error.message().c_str());
        return false;
    }
    std::size_t n = 0;
    for (const Input& seed : seeds()) {
        const auto path = std::filesystem::path(folder) / ("seed-" + std::to_string(n++));
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace korvane::fuzz
