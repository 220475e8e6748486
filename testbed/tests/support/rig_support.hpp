// Helpers for the tests built on the end-to-end rig (testbed/rig): where
// the rig's failures go, a file of known bytes and its BLAKE3 digest by
// `b3sum`. Header only, so the tests of other folders can include it too.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "testbed/rig/process.hpp"
#include "testbed/rig/program.hpp"

namespace korvane::testbed::test {

// The rig's failures as failures of the running test.
inline rig::FailureSink fail_the_test() {
    return [](const std::string& failure) { ADD_FAILURE() << failure; };
}

// Keeps the rig's failures for the test to look at.
class KeptFailures {
public:
    rig::FailureSink sink() {
        return [this](const std::string& failure) {
            const std::lock_guard guard(lock_);
            failures_.push_back(failure);
        };
    }
    std::vector<std::string> all() const {
        const std::lock_guard guard(lock_);
        return failures_;
    }
    // Those that hold `text`.
    std::vector<std::string> with(const std::string& text) const {
        std::vector<std::string> found;
        for (const auto& failure : all())
            if (failure.find(text) != std::string::npos) found.push_back(failure);
        return found;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> failures_;
};

// `size` bytes that follow from `seed` (xorshift64).
inline void write_known_file(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed) {
    std::ofstream out(path, std::ios::binary);
    std::uint64_t state = seed | 1;
    std::vector<char> block(1 << 16);
    for (std::uint64_t written = 0; written < size;) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            for (std::size_t b = 0; b < 8; ++b)
                block[i + b] = static_cast<char>(state >> (8 * b));
        }
        const auto chunk = static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - written));
        out.write(block.data(), chunk);
        written += static_cast<std::uint64_t>(chunk);
    }
}

// The file's BLAKE3 digest by `b3sum`; empty when it failed.
inline std::string b3sum(const std::filesystem::path& path) {
    const auto run =
        rig::run_to_end(rig::Namespaces{}, "/usr/bin/b3sum", {"--no-names", path.string()}, std::chrono::seconds(60));
    if (!run.succeeded()) return {};
    return run.output.substr(0, run.output.find('\n'));
}

}  // namespace korvane::testbed::test
