// Update staging on real files: archives made with zlib, checked against
// manifests that are off by one byte or one digest, trailing bytes after the
// gzip member, over- and under-long streams, leftover candidates, linked
// archives and a tight umask; the digests checked against b3sum.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <limits>

#include "mesh_vpn/management/apply/staging.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/read_file.hpp"
#include "support/temp_folder.hpp"
#include "support/update_artifacts.hpp"

namespace {

using korvane::mesh_vpn::management::ArtifactManifestRecord;
using korvane::mesh_vpn::management::ManagementRejection;
using korvane::platform::io::OwnedFd;
using korvane::platform::runtime::Runtime;
using korvane::test_support::ArtifactBytes;
using korvane::test_support::gzip_member;
using korvane::test_support::manifest_for;
using korvane::test_support::program_like_bytes;
using korvane::test_support::TempFolder;
namespace apply = korvane::mesh_vpn::management::apply;
namespace fs = std::filesystem;

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the code under test opens it. An existing file is truncated.
void write_bytes(const fs::path& path, const ArtifactBytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The extra parentheses around the first iterator keep the line from being parsed as a function
// declaration. A file that cannot be opened gives an empty vector.
ArtifactBytes read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ArtifactBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Turns a result into text, so one string in a test table can stand for success or for a
// particular rejection.
std::string outcome(const apply::StagingResult<void>& result) {
    return result ? "ok" : std::string(debug_form(result.error()));
}

// The reference digest comes from the b3sum program, which must be on the PATH; without it the
// text is empty and the comparison fails. The buffer takes 64 characters, the hex form of 32
// bytes, and so leaves out the line break.
std::string b3sum(const fs::path& path) {
    std::string command = "b3sum --no-names '" + path.string() + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string text(64, '\0');
    const std::size_t got = std::fread(text.data(), 1, text.size(), pipe);
    ::pclose(pipe);
    text.resize(got);
    return text;
}

std::string hex(const korvane::mesh_vpn::management::Bytes32& digest) {
    std::string text;
    for (auto byte : digest) {
        // Two hex digits and the terminating null that snprintf writes.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

// A payload of several decoder chunks, its archive and the exact manifest.
struct Artifact {
    // The order of these members matters: they are initialised from top to bottom, the archive
    // from the payload and the manifest from both.
    ArtifactBytes payload = program_like_bytes(200'000);
    ArtifactBytes archive = gzip_member(payload);
    ArtifactManifestRecord manifest = manifest_for(archive, payload);
};

struct UnpackCase {
    // The name becomes part of the test's name, where GoogleTest accepts letters, digits and
    // underscores.
    const char* name;
    // Changes the archive on disk and the manifest from the exact pair.
    void (*change)(ArtifactBytes& archive, ArtifactManifestRecord& manifest, const ArtifactBytes& payload);
    std::string expected;
    bool candidate_made;  // whether anything was created before the failure
};

// Makes the size and digest of the compressed file fit a changed archive, so the job passes those
// first checks and fails at the decoder. The uncompressed size and the executable's digest are
// left as they were.
void refit(ArtifactBytes& archive, ArtifactManifestRecord& manifest) {
    manifest.compressed_size = archive.size();
    manifest.compressed_blake3 = korvane::relay::crypto::blake3_hash(archive);
}

class UnpackCandidate : public ::testing::TestWithParam<UnpackCase> {};

// Failures found on the archive itself leave no candidate behind. Failures found while or after
// decoding do leave one, which shows that the archive is checked before the output file is
// created.
TEST_P(UnpackCandidate, ChecksEverySizeAndDigestInOrder) {
    TempFolder folder;
    Artifact artifact;
    // The change comes before the write, so an altered archive is also the one on disk.
    GetParam().change(artifact.archive, artifact.manifest, artifact.payload);
    write_bytes(folder.path() / "update.gz", artifact.archive);
    const auto result = apply::unpack_candidate_job(folder.path(), artifact.manifest);
    EXPECT_EQ(outcome(result), GetParam().expected);
    // After a late failure the candidate is still there: the job does not remove it, that is left
    // to remove_staged_files.
    EXPECT_EQ(fs::exists(folder.path() / "korvane-host.candidate"), GetParam().candidate_made);
    if (result) {
        EXPECT_EQ(read_bytes(folder.path() / "korvane-host.candidate"), artifact.payload);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnpackCandidate,
    ::testing::Values(
        UnpackCase{"exact", [](ArtifactBytes&, ArtifactManifestRecord&, const ArtifactBytes&) {}, "ok", true},
        UnpackCase{"archive_one_byte_longer",
                   [](ArtifactBytes&, ArtifactManifestRecord& m, const ArtifactBytes&) { --m.compressed_size; },
                   "SizeMismatch", false},
        UnpackCase{"archive_one_byte_shorter",
                   [](ArtifactBytes&, ArtifactManifestRecord& m, const ArtifactBytes&) { ++m.compressed_size; },
                   "SizeMismatch", false},
        UnpackCase{"archive_digest_differs",
                   [](ArtifactBytes&, ArtifactManifestRecord& m, const ArtifactBytes&) { m.compressed_blake3[0] ^= 1; },
                   "ArtifactHashMismatch", false},
        UnpackCase{"archive_over_the_hash_limit",
                   [](ArtifactBytes&, ArtifactManifestRecord& m, const ArtifactBytes&) {
                       // The file on disk is far smaller than this size, yet the answer is
                       // Oversized and not SizeMismatch, so the limit is checked before the file's
                       // length is compared.
                       m.compressed_size = apply::kHashLimit + 1;
                   },
                   "Oversized", false},
        UnpackCase{"uncompressed_size_all_ones",
                   [](ArtifactBytes&, ArtifactManifestRecord& m, const ArtifactBytes&) {
                       // Adding one to this value would wrap around to 0. The run has to refuse it
                       // before any such sum and before the candidate is created.
                       m.uncompressed_size = std::numeric_limits<std::uint64_t>::max();
                   },
                   "Oversized", false},
        // The executable is written whole and its digest matches; only the
        // byte after the member fails the run.
        UnpackCase{"byte_after_the_member",
                   [](ArtifactBytes& a, ArtifactManifestRecord& m, const ArtifactBytes&) {
                       a.push_back(0);
                       refit(a, m);
                   },
                   "CompressionInvalid", true},
        UnpackCase{"second_member",
                   [](ArtifactBytes& a, ArtifactManifestRecord& m, const ArtifactBytes&) {
                       // The gzip format allows several members in a row, and gunzip would unpack
                       // both. Here an update must be exactly one member.
                       const ArtifactBytes more = gzip_member(ArtifactBytes{1, 2, 3});
                       a.insert(a.end(), more.begin(), more.end());
                       refit(a, m);
                   },
                   "CompressionInvalid", true},
        UnpackCase{"stream_one_byte_longer",
                   [](ArtifactBytes&, ArtifactManifestRecord& m, const ArtifactBytes&) { --m.uncompressed_size; },
                   "SizeMismatch", true},
        UnpackCase{"stream_one_byte_shorter",
                   [](ArtifactBytes&, ArtifactManifestRecord& m, const ArtifactBytes&) { ++m.uncompressed_size; },
                   "SizeMismatch", true},
        UnpackCase{
            "executable_digest_differs",
            [](ArtifactBytes&, ArtifactManifestRecord& m, const ArtifactBytes&) { m.executable_blake3[31] ^= 1; },
            "ArtifactHashMismatch", true},
        UnpackCase{"trailer_length_wrong",
                   [](ArtifactBytes& a, ArtifactManifestRecord& m, const ArtifactBytes&) {
                       // A gzip member ends with the uncompressed length in four little-endian
                       // bytes, so this flips a bit in the highest one. For 200,000 bytes the
                       // trailer then claims 16,977,216.
                       a[a.size() - 1] ^= 1;
                       refit(a, m);
                   },
                   "CompressionInvalid", true},
        UnpackCase{"deflate_data_corrupt",
                   [](ArtifactBytes& a, ArtifactManifestRecord& m, const ArtifactBytes&) {
                       // Byte 20 lies past the fixed gzip header of 10 bytes, so the header still
                       // reads correctly and the damage is met while inflating.
                       for (std::size_t i = 20; i < 60; ++i)
                           a[i] ^= 0x5a;
                       refit(a, m);
                   },
                   "CompressionInvalid", true},
        UnpackCase{"truncated_member",
                   [](ArtifactBytes& a, ArtifactManifestRecord& m, const ArtifactBytes&) {
                       // Cuts off the length field at the end of the trailer. All the deflate data
                       // and its CRC are still present, but the member is incomplete.
                       a.erase(a.end() - 4, a.end());
                       refit(a, m);
                   },
                   "CompressionInvalid", true},
        UnpackCase{"zlib_wrapper_not_gzip",
                   [](ArtifactBytes& a, ArtifactManifestRecord& m, const ArtifactBytes& p) {
                       // compressBound gives the largest size the output can have; compress then
                       // sets size to the length really used, and just that part is copied. The
                       // result is valid zlib data but lacks the gzip header.
                       uLongf size = ::compressBound(p.size());
                       ArtifactBytes wrapped(size);
                       ::compress(wrapped.data(), &size, p.data(), p.size());
                       a.assign(wrapped.begin(), wrapped.begin() + static_cast<std::ptrdiff_t>(size));
                       refit(a, m);
                   },
                   "CompressionInvalid", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnpackCandidateFiles, AnExistingCandidateFailsUntilTheStagedFilesAreRemoved) {
    TempFolder folder;
    Artifact artifact;
    write_bytes(folder.path() / "update.gz", artifact.archive);
    // The job must create the candidate itself. A file already in its place makes it fail, and the
    // old content is neither overwritten nor truncated.
    folder.write("korvane-host.candidate", "old");
    EXPECT_EQ(outcome(apply::unpack_candidate_job(folder.path(), artifact.manifest)), "StorageFailure");
    EXPECT_EQ(korvane::test_support::read_file(folder.path() / "korvane-host.candidate"), "old");

    Runtime runtime(Runtime::current_thread());
    auto removed = runtime.block_on(apply::remove_staged_files(folder.path()));
    // The outer result belongs to block_on and tells whether the task ran to its end; the inner
    // one is the outcome of the removal.
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(outcome(*removed), "ok");
    EXPECT_FALSE(fs::exists(folder.path() / "update.gz"));
    // The removal took the archive as well as the candidate, so the archive has to be put back
    // before the next try.
    write_bytes(folder.path() / "update.gz", artifact.archive);
    EXPECT_EQ(outcome(apply::unpack_candidate_job(folder.path(), artifact.manifest)), "ok");
}

TEST(UnpackCandidateFiles, ALinkedArchiveIsRefused) {
    TempFolder folder;
    Artifact artifact;
    write_bytes(folder.path() / "real.gz", artifact.archive);
    // The link leads to a valid archive that fits the manifest, so the refusal is due to the link
    // alone.
    fs::create_symlink(folder.path() / "real.gz", folder.path() / "update.gz");
    EXPECT_EQ(outcome(apply::unpack_candidate_job(folder.path(), artifact.manifest)), "StorageFailure");
    EXPECT_FALSE(fs::exists(folder.path() / "korvane-host.candidate"));
    // Removes the link and not its target, which frees the name for the folder of the next check.
    fs::remove(folder.path() / "update.gz");
    fs::create_directory(folder.path() / "update.gz");
    EXPECT_EQ(outcome(apply::unpack_candidate_job(folder.path(), artifact.manifest)), "StorageFailure");
    // The job reduces the cause to StorageFailure; opening the archive directly shows the text
    // behind it.
    auto opened = apply::open_update_archive(folder.path() / "update.gz");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(korvane::mesh_vpn::errors::to_string(opened.error()), "update path is not a regular file");
}

TEST(UnpackCandidateFiles, TheCandidateIsExecutableWhateverTheUmask) {
    TempFolder folder;
    Artifact artifact;
    write_bytes(folder.path() / "update.gz", artifact.archive);
    // Under this mask a file created with mode 0755 would end up as 0700, so the mode has to be
    // set separately. The mask belongs to the whole process and is restored before the first
    // assertion, which could leave the test early.
    const mode_t previous = ::umask(077);
    const auto result = apply::unpack_candidate_job(folder.path(), artifact.manifest);
    ::umask(previous);
    ASSERT_EQ(outcome(result), "ok");
    struct stat status {};
    ASSERT_EQ(::stat((folder.path() / "korvane-host.candidate").c_str(), &status), 0);
    // The mask 07777 also covers the set-user-ID, set-group-ID and sticky bits, none of which may
    // be set.
    EXPECT_EQ(status.st_mode & 07777, 0755u);
}

TEST(HashFileExact, MatchesB3sumAndRefusesAnyOtherLength) {
    TempFolder folder;
    // 196,625 bytes, not a multiple of 65,536, so reading in blocks of that size ends with a short
    // one.
    const ArtifactBytes bytes = program_like_bytes(3 * 65'536 + 17);
    const auto path = folder.path() / "file";
    write_bytes(path, bytes);
    // Each call gives a new descriptor at position 0, because hash_file_exact takes ownership of
    // the one it receives.
    auto open = [&] { return OwnedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); };
    auto digest = apply::hash_file_exact(open(), bytes.size());
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(hex(*digest), b3sum(path));
    // A file longer than expected is refused just like a shorter one; the digest of a prefix is
    // not returned.
    EXPECT_EQ(apply::hash_file_exact(open(), bytes.size() - 1).error(), ManagementRejection::SizeMismatch);
    EXPECT_EQ(apply::hash_file_exact(open(), bytes.size() + 1).error(), ManagementRejection::SizeMismatch);
    // Read as far as the expected length plus one byte: a descriptor whose
    // position is past the start runs out early.
    OwnedFd moved = open();
    // From position 1 just 196,624 of the expected 196,625 bytes are left.
    ASSERT_EQ(::lseek(moved.get(), 1, SEEK_SET), 1);
    EXPECT_EQ(apply::hash_file_exact(std::move(moved), bytes.size()).error(), ManagementRejection::SizeMismatch);
    EXPECT_EQ(apply::hash_file_exact(OwnedFd(-1), 10).error(), ManagementRejection::StorageFailure);
}

TEST(HashFileExact, OverTheLimitIsOversizedWithoutReadingAndClosesTheDescriptor) {
    int ends[2];
    // The write end stays open in ends[1], so a read would wait for data instead of reporting end
    // of file.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // A pipe with no writer data would block any read.
    EXPECT_EQ(apply::hash_file_exact(OwnedFd(ends[0]), 268'435'457).error(), ManagementRejection::Oversized);
    // The read end is closed: writing finds no reader.
    ::signal(SIGPIPE, SIG_IGN);
    // SIGPIPE has to be ignored by now, since its default action would end the test program before
    // write could return -1.
    EXPECT_EQ(::write(ends[1], "x", 1), -1);
    // EPIPE means that no read end is open any more. errno has to be looked at before another call
    // can change it.
    EXPECT_EQ(errno, EPIPE);
    ::close(ends[1]);
}

TEST(HashRunningExecutable, IsTheDigestOfTheProgramFileOrOversized) {
    // The link in /proc gives the program's path, which b3sum and file_size can then use.
    const fs::path program = fs::read_symlink("/proc/self/exe");
    auto first = apply::hash_running_executable();
    // A sanitizer build of this test program can pass the hash limit.
    if (fs::file_size(program) > apply::kHashLimit) {
        ASSERT_FALSE(first.has_value());
        EXPECT_EQ(first.error(), ManagementRejection::Oversized);
        return;
    }
    // A second call has to work and agree with the first, so hashing leaves nothing behind that
    // changes the next result.
    auto second = apply::hash_running_executable();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(hex(*first), b3sum(program));
}

TEST(RemoveStagedFiles, AnEmptyFolderIsFineAndAFailedFirstRemovalStopsIt) {
    TempFolder folder;
    Runtime runtime(Runtime::current_thread());
    // Neither staged file exists here; a missing file counts as already removed.
    auto empty = runtime.block_on(apply::remove_staged_files(folder.path()));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(outcome(*empty), "ok");
    // A folder in the archive's place cannot be unlinked.
    fs::create_directory(folder.path() / "update.gz");
    folder.write("korvane-host.candidate", "kept");
    auto failed = runtime.block_on(apply::remove_staged_files(folder.path()));
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(outcome(*failed), "StorageFailure");
    // The archive is removed first, and its failure ends the removal before the candidate is
    // touched.
    EXPECT_TRUE(fs::exists(folder.path() / "korvane-host.candidate"));
}

}  // namespace
