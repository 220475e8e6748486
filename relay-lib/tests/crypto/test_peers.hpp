// Helpers for the crypto tests: hex conversion and running the independent
// peers (Python's `cryptography`, `b3sum`) as subprocesses.
#pragma once

#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "relay/crypto/identity_key.hpp"

namespace korvane::relay::crypto::testing {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

inline std::string to_hex(std::span<const std::uint8_t> data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A fixed identity whose seed is 32 copies of one byte.
inline IdentityKey seeded_identity(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return IdentityKey::from_seed(seed);
}

// A file in the system's temporary folder, removed when the holder goes away.
class TempFile {
public:
    explicit TempFile(std::span<const std::uint8_t> contents) {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvane-crypto-XXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) {
            throw std::runtime_error("mkstemp failed");
        }
        ::close(fd);
        path_ = pattern;
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Runs a shell command with the given bytes on standard input and returns its
// standard output; a non-zero exit status throws.
inline std::string run_with_input(const std::string& command, std::span<const std::uint8_t> input) {
    const TempFile in(input);
    FILE* pipe = ::popen((command + " < '" + in.path() + "'").c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("popen failed: " + command);
    }
    std::string out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    if (::pclose(pipe) != 0) {
        throw std::runtime_error("command failed: " + command);
    }
    return out;
}

inline std::string run_with_input(const std::string& command, std::string_view input) {
    return run_with_input(command, std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

// The Python peer: one request per line on standard input, one answer per
// line on standard output (see crypto_peer.py).
inline std::vector<std::string> python_peer(const std::vector<std::string>& requests) {
    std::string input;
    for (const auto& r : requests) {
        input += r + "\n";
    }
    const std::string out =
        run_with_input(std::string(KORVANE_PYTHON) + " '" + KORVANE_TEST_DIR + "/crypto/crypto_peer.py'", input);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        lines.push_back(out.substr(start, end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

}  // namespace korvane::relay::crypto::testing
