#include "support/temp_folder.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace korvane::test_support {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended and been waited for.
pid_t ended_process() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST(TempFolder, TheFoldersOfEndedProcessesAreRemovedByTheNextOneAndThoseOfLiveOnesKept) {
    const fs::path temp = fs::temp_directory_path();
    const fs::path left = temp / (std::string(kTempFolderPrefix) + std::to_string(ended_process()) + "-Q1w2E3");
    const fs::path live = temp / (std::string(kTempFolderPrefix) + std::to_string(::getpid()) + "-R4t5Y6");
    // Names that are not a TempFolder's, under the same prefix, stay too.
    const fs::path unlike = temp / (std::string(kTempFolderPrefix) + "Z7u8I9");
    for (const auto& folder : {left, live, unlike}) {
        fs::create_directories(folder / "inside");
        std::ofstream(folder / "inside" / "file") << "bytes";
    }

    fs::path made;
    {
        const TempFolder folder;
        made = folder.path();
        EXPECT_TRUE(
            made.filename().string().starts_with(std::string(kTempFolderPrefix) + std::to_string(::getpid()) + "-"));
        EXPECT_FALSE(fs::exists(left));
        EXPECT_TRUE(fs::exists(live / "inside" / "file"));
        EXPECT_TRUE(fs::exists(unlike / "inside" / "file"));
    }
    EXPECT_FALSE(fs::exists(made));
    fs::remove_all(live);
    fs::remove_all(unlike);
}

}  // namespace
}  // namespace korvane::test_support
