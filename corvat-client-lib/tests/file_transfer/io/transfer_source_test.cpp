/*
 * Hands open_transfer_source descriptors of sparse files, a folder, a pipe and a device, and
 * checks which it accepts. Each table row carries a function that opens its descriptor, the
 * offered name and media type, and the expected refusal, if any. One parameterised body runs the
 * rows and follows the descriptor's number to see who owns it afterwards. A separate test passes
 * an owner that holds no descriptor.
 */
#include "corvat/file_transfer/io/transfer_source.hpp"

#include "../../../../platform/tests/support/temp_folder.hpp"
#include "support/transfer_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace korvane::corvat::file_transfer::io {
namespace {

using platform::io::OwnedFd;
using Folder = korvane::test_support::TempFolder;

// The length is set with ftruncate and no data is written, so a file of four gibibytes takes
// hardly any space where the file system supports holes. A failed setup throws, so it can't pass
// for a refusal by the code under test.
OwnedFd sparse_file(const std::filesystem::path& path, std::uint64_t size) {
    OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) throw std::runtime_error("no sparse file");
    return fd;
}

struct SourceCase {
    // Becomes the test's suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // Called in the test body, because the rows are built before any temporary folder exists.
    std::function<OwnedFd(const Folder&)> open;
    std::string file_name;
    std::optional<std::string> media_type;
    // Empty means that the source must be accepted.
    std::optional<FileTransferErrorKind> refused;
};

class OpenTransferSource : public ::testing::TestWithParam<SourceCase> {};

TEST_P(OpenTransferSource, AcceptsOnlyTransferableRegularFilesAndAlwaysClosesARefusedOne) {
    const SourceCase& row = GetParam();
    Folder folder;
    OwnedFd file = row.open(folder);
    // Only the number is kept: ownership moves into the call below.
    const int fd = file.get();
    // Without this check a descriptor that never opened would later look like one closed by the
    // refusal.
    ASSERT_TRUE(test_support::is_open_descriptor(fd));

    auto source = open_transfer_source(std::move(file), row.file_name, row.media_type);

    if (row.refused) {
        ASSERT_FALSE(source);
        EXPECT_EQ(source.error().kind, *row.refused);
        // Nothing may open a descriptor between the call and this check, since the system could
        // give out the same number again.
        EXPECT_FALSE(test_support::is_open_descriptor(fd));
        return;
    }
    ASSERT_TRUE(source) << debug_form(source.error());
    EXPECT_EQ(source->name(), row.file_name);
    EXPECT_EQ(source->media_type(), row.media_type);
    // Fixed to the single accepted row; another accepted row of a different size would need its
    // own expected size.
    EXPECT_EQ(source->size(), std::uint64_t{4} << 30);
    // The same number coming back shows that the source kept the descriptor it was given, not a
    // duplicate.
    OwnedFd taken = source->take_file();
    EXPECT_EQ(taken.get(), fd);
}

// The limit is inclusive: 4294967296 bytes pass and 4294967297 are TooLarge.
constexpr std::uint64_t kFourGiB = std::uint64_t{4} << 30;

INSTANTIATE_TEST_SUITE_P(
    Rows, OpenTransferSource,
    ::testing::Values(
        SourceCase{"four_gibibytes_exactly",
                   [](const Folder& f) { return sparse_file(f.path() / "big.iso", kFourGiB); }, "big.iso",
                   std::string("application/octet-stream"), std::nullopt},
        SourceCase{"one_byte_more", [](const Folder& f) { return sparse_file(f.path() / "big.iso", kFourGiB + 1); },
                   "big.iso", std::nullopt, FileTransferErrorKind::TooLarge},
        SourceCase{
            "folder",
            [](const Folder& f) { return OwnedFd(::open(f.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); },
            "photos", std::nullopt, FileTransferErrorKind::NotSeekable},
        SourceCase{"pipe",
                   [](const Folder&) {
                       int ends[2];
                       if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
                       ::close(ends[1]);
                       return OwnedFd(ends[0]);
                   },
                   "stream.bin", std::nullopt, FileTransferErrorKind::NotSeekable},
        SourceCase{"control_character_in_name", [](const Folder& f) { return sparse_file(f.path() / "a", 10); },
                   "tab\there", std::nullopt, FileTransferErrorKind::InvalidName},
        SourceCase{"media_type_without_subtype", [](const Folder& f) { return sparse_file(f.path() / "a", 10); },
                   "notes.txt", std::string("text"), FileTransferErrorKind::InvalidName},
        SourceCase{"character_device", [](const Folder&) { return OwnedFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); },
                   "null", std::nullopt, FileTransferErrorKind::NotSeekable}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });

// The error is compared together with its I/O kind, where the table above compares the kind alone.
TEST(OpenTransferSourceStatus, AFileWhoseStatusCannotBeReadIsAnAccessFailure) {
    auto source = open_transfer_source(OwnedFd(), "notes.txt", std::nullopt);
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error(), FileTransferError::io_failure(IoErrorKind::InvalidInput));
}

}  // namespace
}  // namespace korvane::corvat::file_transfer::io
