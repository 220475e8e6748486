// Where the window saves received files: the configured folder when there
// is one, else the desktop's download folder from the user-directories
// settings (`XDG_DOWNLOAD_DIR` in "user-dirs.dirs" under the configuration
// folder), else "Downloads" in the home folder. The folder and its parents
// are made when missing (mode 0777 before the process's umask).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace korvane::mesh_vpn::ui::files {

// The environment the folder is found from.
struct DownloadsEnvironment {
    std::optional<std::filesystem::path> home;
    // $XDG_CONFIG_HOME; "{home}/.config" when unset.
    std::optional<std::filesystem::path> config_home;
};

DownloadsEnvironment process_downloads_environment();

// The `XDG_DOWNLOAD_DIR` entry of a user-dirs.dirs text: a quoted
// "$HOME/..." or absolute path; none when missing, malformed or set to the
// home folder itself (which the format uses for "no such folder").
std::optional<std::filesystem::path> user_download_dir(std::string_view text, const std::filesystem::path& home);

// The folder, made when missing; none when there is no home folder or the
// folder cannot be made (the sharing error 9).
std::optional<std::filesystem::path> locate_downloads_folder(const std::optional<std::filesystem::path>& configured,
                                                             const DownloadsEnvironment& environment);

}  // namespace korvane::mesh_vpn::ui::files
