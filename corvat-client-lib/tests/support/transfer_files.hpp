// Real files for engine tests: sources written under a test's temporary
// folder, descriptors to receive into, and the digest `b3sum` gives a file,
// so received files are compared with their sources by an independent tool.
#pragma once

#include "corvat/file_transfer/io/transfer_source.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace korvane::corvat::test_support {

// Writes `size` bytes of a seeded pattern to `path`.
void write_patterned_file(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed);
// The source of an existing file.
file_transfer::io::TransferSource transfer_source(const std::filesystem::path& path, const std::string& name);
// A new file to receive into (it must not exist yet).
platform::io::OwnedFd receiving_file(const std::filesystem::path& path);
// The hexadecimal BLAKE3 digest of the file by `b3sum`; empty on failure.
std::string b3sum(const std::filesystem::path& path);
// Whether `fd` is an open descriptor of this process.
bool is_open_descriptor(int fd);
// How many descriptors this process has open.
std::size_t open_descriptor_count();

}  // namespace korvane::corvat::test_support
