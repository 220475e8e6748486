/*
 * Makes the real files and descriptors that transfer tests send from, receive into and compare.
 * Content comes from a seeded generator, so a test can rebuild it from size and seed alone.
 * Helpers that open or write files throw on failure, while the digest helper returns an empty
 * string instead.
 */
#include "support/transfer_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace korvane::corvat::test_support {

void write_patterned_file(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed) {
    platform::io::OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) throw std::runtime_error("cannot create " + path.string());
    std::mt19937_64 random(seed);
    std::vector<std::uint8_t> block(1 << 20);
    for (std::uint64_t done = 0; done < size;) {
        // Each generator word is stored low byte first, so the content does not depend on the
        // host's byte order.
        for (std::size_t i = 0; i < block.size(); i += 8) {
            std::uint64_t word = random();
            for (std::size_t b = 0; b < 8; ++b)
                block[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
        }
        // The last block is generated whole but cut on writing: for 1 MiB + 10 bytes, the second
        // pass writes 10.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
        if (::write(fd.get(), block.data(), n) != static_cast<ssize_t>(n))
            throw std::runtime_error("cannot write " + path.string());
        done += n;
    }
}

file_transfer::io::TransferSource transfer_source(const std::filesystem::path& path, const std::string& name) {
    platform::io::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto source = file_transfer::io::open_transfer_source(std::move(fd), name, std::nullopt);
    if (!source) throw std::runtime_error("cannot offer " + path.string() + ": " + debug_form(source.error()));
    return std::move(*source);
}

platform::io::OwnedFd receiving_file(const std::filesystem::path& path) {
    platform::io::OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) throw std::runtime_error("cannot create " + path.string());
    return fd;
}

std::string b3sum(const std::filesystem::path& path) {
    const std::string command = "b3sum --no-names '" + path.string() + "' 2>/dev/null";
    // Without the tool there is no output line, so the result is empty; the exit status is not
    // consulted.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return {};
    char line[128] = {};
    if (!std::fgets(line, sizeof line, pipe.get())) return {};
    std::string out(line);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

bool is_open_descriptor(int fd) {
    // Only EBADF means closed; another fcntl error still counts as open.
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

}  // namespace korvane::corvat::test_support

namespace korvane::corvat::test_support {

std::size_t open_descriptor_count() {
    // The iteration's own descriptor on the folder is counted too, equally in each call, so
    // differences between two counts hold.
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

}  // namespace korvane::corvat::test_support
