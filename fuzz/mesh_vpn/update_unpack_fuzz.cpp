// The staged-update unpacker on arbitrary archive bytes: the archive
// checks pass by construction (the manifest promises exactly these bytes),
// so every input reaches the gzip decoder, which must refuse or produce
// exactly the fixed executable the manifest expects, and never more.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "harness/fuzz_seeds.hpp"
#include "mesh_vpn/management/apply/staging.hpp"
#include "support/update_artifacts.hpp"

namespace {

using korvane::test_support::ArtifactBytes;

const ArtifactBytes& expected_executable() {
    static const ArtifactBytes bytes = korvane::test_support::program_like_bytes(70'000);
    return bytes;
}

// One private folder for the whole run. The path is never destroyed: the
// handler that removes the folder at exit runs after the destructors of
// statics made before it was registered.
const std::filesystem::path& folder() {
    static const std::filesystem::path& path = *new std::filesystem::path([] {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvane-unpack-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        std::atexit([] { std::filesystem::remove_all(folder()); });
        return std::filesystem::path(pattern);
    }());
    return path;
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    const auto archive = test_support::gzip_member(expected_executable());
    Input trailing = archive;
    trailing.push_back(0);
    Input truncated(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(archive.size() / 2));
    Input longer_stream = test_support::gzip_member(test_support::program_like_bytes(70'001));
    return {archive, trailing, truncated, longer_stream, test_support::gzip_member(ArtifactBytes{})};
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace apply = korvane::mesh_vpn::management::apply;
    const std::span<const std::uint8_t> archive(data, size);
    const auto& dir = folder();
    std::filesystem::remove(dir / apply::kCandidateName);
    std::ofstream(dir / apply::kUpdateArchiveName, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    const auto manifest = korvane::test_support::manifest_for(archive, expected_executable());
    const auto result = apply::unpack_candidate_job(dir, manifest);
    if (result) {
        // Success only for exactly the expected executable.
        std::ifstream in(dir / apply::kCandidateName, std::ios::binary);
        const korvane::test_support::ArtifactBytes written((std::istreambuf_iterator<char>(in)),
                                                           std::istreambuf_iterator<char>());
        if (written != expected_executable()) std::abort();
        return 0;
    }
    using korvane::mesh_vpn::management::ManagementRejection;
    switch (result.error()) {
        case ManagementRejection::CompressionInvalid:
        case ManagementRejection::SizeMismatch:
        case ManagementRejection::ArtifactHashMismatch: break;
        default: std::abort();  // the archive checks pass by construction; the folder is ours
    }
    // Never more than the expected length plus one chunk is written.
    std::error_code ignored;
    const auto written = std::filesystem::file_size(dir / apply::kCandidateName, ignored);
    if (!ignored && written > expected_executable().size() + 65'536) std::abort();
    return 0;
}
