// Received files in a real downloads folder: final names beside existing
// files, hostile names and planted links, the free-space rule and a full
// disk on a size-limited tmpfs in a private mount namespace, and stale
// partial files with and without another process holding their lock.
#include "mesh_vpn/sharing/storage/download_storage.hpp"
#include "support/private_mount.hpp"
#include "support/temp_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;
using namespace korvane::mesh_vpn::sharing;
using namespace korvane::mesh_vpn::sharing::storage;

// The saves here follow one path: create_partial_download makes a locked partial file named by the
// transfer, bytes may be written to it, and save_verified_download moves it to a free name in the
// folder. The fixture's helpers repeat this with one fixed transfer, which works because a
// successful save takes the partial away. The other tests try check_free_space at its exact limit
// and clean_stale_downloads_in, where a lock held by a child process separates a live partial from
// a stale one. Results are read back from the disk as well as from the return values.
const TransferId kTransfer{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
// Must spell kTransfer byte for byte in lower case, because it is expected both in the partial's
// name and in the last fallback name.
constexpr std::string_view kTransferHex = "00112233445566778899aabbccddeeff";

void touch(const fs::path& path, std::string_view text = "") {
    // The temporary stream closes at the end of the statement, so the content is in the file
    // before the next step looks at it.
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file reads as an empty string, so comparing with a non-empty text also proves that
    // the file exists.
    return {std::istreambuf_iterator<char>(in), {}};
}

class DownloadStorageTest : public ::testing::Test {
protected:
    // A verified partial file holding `bytes`, as a finished download leaves it.
    fs::path verified_partial(std::string_view bytes = "payload") {
        auto partial = create_partial_download(folder(), kTransfer);
        EXPECT_TRUE(partial) << (partial ? "" : korvane::mesh_vpn::errors::to_string(partial.error()));
        EXPECT_EQ(::write(partial->file.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        // Returning closes the partial's descriptor and so gives up its lock; only the path and
        // the file on disk remain.
        return partial->path;
    }
    std::expected<fs::path, IoError> save(std::string_view offered) {
        return save_verified_download(verified_partial(), folder(), offered, kTransfer);
    }
    const fs::path& folder() const { return temp_.path(); }
    korvane::test_support::TempFolder temp_;
};

TEST_F(DownloadStorageTest, PartialFileIsPrivateLockedAndNamedByTheTransfer) {
    // The result is kept for the whole test because its open descriptor holds the lock tried
    // below.
    auto partial = create_partial_download(folder(), kTransfer);
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->path, folder() / ("." + std::string(kTransferHex) + ".korvane-part"));
    EXPECT_EQ(parse_partial_download_name(partial->path.filename().string()), kTransfer);
    struct stat status {};
    ASSERT_EQ(::stat(partial->path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    const int other = ::open(partial->path.c_str(), O_WRONLY);
    // An flock lock belongs to the open file description, so a second open conflicts with it even
    // within the same process.
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
    // A second download of the same transfer never shares the file.
    EXPECT_FALSE(create_partial_download(folder(), kTransfer));
}

TEST_F(DownloadStorageTest, FinalNameIsTheFirstFreeCandidate) {
    // 246 bytes, a three-byte "€" across the cut at 247, one more byte.
    const std::string long_stem = std::string(246, 'a') + "\xE2\x82\xAC" + "b";
    struct Case {
        std::string offered;
        std::vector<std::string> existing;
        std::string expected;
    };
    // In the last case the existing name takes 250 + 4 = 254 bytes. The numbered form needs 4
    // bytes for " (1)" and 4 for ".txt", leaving 255 - 8 = 247 for the stem. That cut would keep
    // one byte of the three-byte character, so the stem drops back to 246. In the archive case the
    // number goes before the last extension only.
    const Case cases[] = {
        {"report.pdf", {}, "report.pdf"},
        {"report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
        // The safe form of a hidden name drops its leading dot.
        {".bashrc", {"bashrc"}, "bashrc (1)"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
        {long_stem + ".txt", {long_stem + ".txt"}, std::string(246, 'a') + " (1).txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        korvane::test_support::TempFolder fresh;
        for (const auto& name : c.existing)
            touch(fresh.path() / name, "older");
        // The partial stays open and locked during the save here, whereas the fixture's save()
        // closes it first. Both ways must work.
        auto partial = create_partial_download(fresh.path(), kTransfer);
        ASSERT_TRUE(partial);
        auto saved = save_verified_download(partial->path, fresh.path(), c.offered, kTransfer);
        ASSERT_TRUE(saved);
        EXPECT_EQ(*saved, fresh.path() / c.expected);
        EXPECT_FALSE(fs::exists(partial->path));
        for (const auto& name : c.existing)
            EXPECT_EQ(read_text(fresh.path() / name), "older");
    }
}

TEST(DownloadNamesTest, CandidateCutKeepsWholeCharactersWithin255Bytes) {
    // A 250-byte stem whose two-byte "é" straddles the room of 241 bytes left
    // beside " (1)" and a 10-byte extension.
    const std::string stem = std::string(240, 'a') + "\xC3\xA9" + std::string(8, 'b');
    ASSERT_EQ(stem.size(), 250u);
    // The room is 255 - 4 - 10 = 241 bytes, which would split the two-byte character after its
    // first byte. The stem is cut to 240 instead, giving a name of 254 bytes.
    EXPECT_EQ(candidate_name(stem, ".ext456789", " (1)"), std::string(240, 'a') + " (1).ext456789");
    EXPECT_EQ(candidate_name("short", ".ext456789", " (1)"), "short (1).ext456789");
    // An extension that leaves no room is folded into the stem.
    const std::string extension = "." + std::string(252, 'e');
    // The extension is 253 bytes long, so with the 4-byte number it already exceeds 255. Name and
    // extension together make 257 bytes, are cut to 251 as one stem, and reach exactly 255 with
    // the number.
    const auto folded = candidate_name("name", extension, " (1)");
    EXPECT_EQ(folded, ("name" + extension).substr(0, 251) + " (1)");
    EXPECT_EQ(folded.size(), kMaxFileNameBytes);
}

TEST_F(DownloadStorageTest, HostileNamesAndPlantedLinksStayInsideTheFolder) {
    korvane::test_support::TempFolder outside;
    const fs::path target = outside.path() / "target";
    touch(target, "keep");
    // The link occupies the offered name. The save must count it as taken and neither write
    // through it nor replace it, so the file gets number 1.
    fs::create_symlink(target, folder() / "report.pdf");
    auto saved = save("report.pdf");
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, folder() / "report (1).pdf");
    EXPECT_EQ(read_text(target), "keep");
    EXPECT_TRUE(fs::is_symlink(folder() / "report.pdf"));

    // The explicit length keeps the zero byte inside the third name, which would otherwise end at
    // "a". The loop does not fix which names are chosen, only that each file lies directly in the
    // folder with its content whole.
    for (const std::string& offered : {std::string("../x"), std::string("a/b"), std::string("a\0b", 3),
                                       std::string("/etc/passwd"), std::string(".."), std::string("")}) {
        SCOPED_TRACE(offered);
        auto hostile = save(offered);
        ASSERT_TRUE(hostile);
        EXPECT_EQ(hostile->parent_path(), folder());
        EXPECT_EQ(read_text(*hostile), "payload");
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
}

TEST_F(DownloadStorageTest, AFileNamedLikeAPartialIsSavedUnderANumberedName) {
    // The name has the form of a partial for another transfer. Saved under it, the finished file
    // would hold no lock, and the stale cleanup would delete it.
    const std::string lookalike = ".ffeeddccbbaa99887766554433221100.korvane-part";
    auto saved = save(lookalike);
    ASSERT_TRUE(saved);
    EXPECT_FALSE(parse_partial_download_name(saved->filename().string())) << *saved;
}

TEST_F(DownloadStorageTest, HundredCollisionsFallBackToTheTransferIdThenFail) {
    // Together with the 99 numbered files this takes all 100 ordinary candidates.
    touch(folder() / "notes.txt");
    for (int n = 1; n <= 99; ++n)
        touch(folder() / ("notes (" + std::to_string(n) + ").txt"));
    auto saved = save("notes.txt");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->filename().string(), "notes (" + std::string(kTransferHex) + ").txt");
    EXPECT_EQ(read_text(*saved), "payload");

    // The same transfer yields the same fallback name, which the first save has now taken, so no
    // candidate is left.
    const auto partial = verified_partial();
    auto again = save_verified_download(partial, folder(), "notes.txt", kTransfer);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, std::errc::file_exists);
}

TEST_F(DownloadStorageTest, FailedRenameRemovesTheReservedName) {
    // The partial was never created, so the rename fails after the final name has been reserved.
    // The reservation must then be undone, or an empty lost.bin would stay behind.
    auto saved = save_verified_download(folder() / ".no-such-partial.korvane-part", folder(), "lost.bin", kTransfer);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(folder() / "lost.bin"));
}

TEST_F(DownloadStorageTest, FreeSpaceMustHoldTheOfferPlus64MiB) {
    RUN_IN_PRIVATE_MOUNTS(
        [&] { return korvane::test_support::mount_small_tmpfs(folder(), "80m"); },
        [&] {
            // Opened after the mount, so the descriptor refers to the small tmpfs and not to the
            // folder beneath it.
            const auto dir = open_downloads_folder(folder());
            ASSERT_TRUE(dir);
            struct statvfs stats {};
            ASSERT_EQ(::fstatvfs(dir->get(), &stats), 0);
            const std::uint64_t available = std::uint64_t{stats.f_bavail} * stats.f_frsize;
            ASSERT_GT(available, kFreeSpaceMargin);
            const std::uint64_t fits = available - kFreeSpaceMargin;
            EXPECT_EQ(check_free_space(dir->get(), fits), send_result::kDone);
            EXPECT_EQ(check_free_space(dir->get(), fits + 1), send_result::kNoSpace);
            // Adding the margin to either value overflows 64 bits. The second is the smallest that
            // does, and its sum wraps to exactly 0, so a check by plain addition would find room
            // for it.
            for (const std::uint64_t huge : {~std::uint64_t{0}, ~std::uint64_t{0} - kFreeSpaceMargin + 1})
                EXPECT_EQ(check_free_space(dir->get(), huge), send_result::kNoSpace);
        });
}

TEST_F(DownloadStorageTest, StaleCleanupRemovesOnlyUnlockedPartials) {
    const TransferId held{1};
    const TransferId stale{2};
    // Both descriptors close at the end of their statements, so neither file is locked yet. The
    // child process takes the lock on this one later.
    const auto held_path = create_partial_download(folder(), held)->path;
    const auto stale_path = create_partial_download(folder(), stale)->path;  // closed: its lock is gone
    touch(folder() / "report.pdf");
    touch(folder() / ".0011.korvane-part");
    korvane::test_support::TempFolder outside;
    touch(outside.path() / "target", "keep");
    // The name is a valid partial name, but the entry is a link. Cleanup must leave both the link
    // and its target alone.
    const auto planted = folder() / ("." + std::string(32, 'c') + ".korvane-part");
    fs::create_symlink(outside.path() / "target", planted);

    // Two pipes order the processes: the child reports its lock on the first and waits on the
    // second until the parent has checked the cleanup.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    std::fflush(nullptr);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    // The child makes no test assertions and reports by a single byte. It leaves through _exit, so
    // it neither runs on into the rest of the test nor runs the destructors that belong to the
    // parent.
    if (holder == 0) {
        const int fd = ::open(held_path.c_str(), O_WRONLY);
        const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
        (void)!::write(ready[1], &ok, 1);
        char done = 0;
        (void)!::read(release[0], &done, 1);
        ::_exit(0);
    }
    char ok = 0;
    // Waiting for the byte makes sure the lock is held before the cleanup runs.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');

    clean_stale_downloads_in(folder());
    EXPECT_TRUE(fs::exists(held_path));
    EXPECT_FALSE(fs::exists(stale_path));
    EXPECT_TRUE(fs::exists(folder() / "report.pdf"));
    EXPECT_TRUE(fs::exists(folder() / ".0011.korvane-part"));
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_EQ(read_text(outside.path() / "target"), "keep");

    ASSERT_EQ(::write(release[1], "x", 1), 1);
    int status = 0;
    // The lock goes away when the child's descriptor closes, so the child must have ended before
    // the second cleanup.
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    for (const int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);
    // Once its holder is gone the partial is stale too.
    clean_stale_downloads_in(folder());
    // This is the file the first cleanup spared under the same name, so the lock alone made the
    // difference.
    EXPECT_FALSE(fs::exists(held_path));
}

}  // namespace
