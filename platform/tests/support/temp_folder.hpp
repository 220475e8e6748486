// Test helper: a private temporary folder (a fresh name under the system's
// temporary folder), removed with everything in it when the helper goes out
// of scope. Header only, so the tests of other folders can include it too.
//
// The folder's name carries the id of the process that made it. A test
// process that ends without its destructors (killed at its time limit, or
// crashed) leaves its folders behind; the next TempFolder made by any test
// removes those whose process is gone.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane::test_support {

inline constexpr std::string_view kTempFolderPrefix = "korvane-test-";

// Removes the temporary folders of TempFolder whose making process has
// ended. Only folders of this user are touched, never a link.
inline void remove_temp_folders_of_ended_processes() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kTempFolderPrefix)) continue;
        const std::string_view rest = std::string_view(name).substr(kTempFolderPrefix.size());
        pid_t owner = 0;
        const auto [end, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), owner);
        if (parsed != std::errc() || end == rest.data() || end == rest.data() + rest.size() || *end != '-' ||
            owner <= 0)
            continue;
        if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
        struct stat status {};
        if (::lstat(entry.path().c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid())
            continue;
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

class TempFolder {
public:
    TempFolder() {
        remove_temp_folders_of_ended_processes();
        std::string pattern = (std::filesystem::temp_directory_path() /
                               (std::string(kTempFolderPrefix) + std::to_string(::getpid()) + "-XXXXXX"))
                                  .string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
        path_ = pattern;
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }

    std::filesystem::path write(std::string_view name, std::string_view content) const {
        auto file = path_ / name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

private:
    std::filesystem::path path_;
};

}  // namespace korvane::test_support
