/*
 * Resolves the folder that received files are saved in and makes sure it exists.
 * locate_downloads_folder takes a configured folder as it stands; otherwise it reads the desktop's
 * settings text, lets user_download_dir pick the entry, and falls back to "Downloads" under home.
 * The environment is passed in as a value, so the lookup itself reads no variables.
 */
#include "mesh_vpn/ui/files/downloads_folder.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

namespace korvane::mesh_vpn::ui::files {

namespace {

constexpr std::string_view kDownloadKey = "XDG_DOWNLOAD_DIR=";
constexpr std::string_view kHomePrefix = "$HOME";
// A settings file larger than this is not one the desktop wrote.
constexpr std::size_t kMaxUserDirsBytes = 64 * 1024;

// An empty variable counts as unset; an empty XDG_CONFIG_HOME would otherwise make the settings
// path relative to the working directory.
std::optional<std::filesystem::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::filesystem::path(value);
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    char chunk[4096];
    // The last block is usually short: read then fails while gcount is still above zero, so its
    // bytes are kept before the loop ends.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxUserDirsBytes) return std::nullopt;
    }
    return text;
}

}  // namespace

DownloadsEnvironment process_downloads_environment() {
    return {.home = env_path("HOME"), .config_home = env_path("XDG_CONFIG_HOME")};
}

std::optional<std::filesystem::path> user_download_dir(std::string_view text, const std::filesystem::path& home) {
    std::optional<std::filesystem::path> found;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        std::string_view rest(line);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
        if (!rest.starts_with(kDownloadKey)) continue;
        rest.remove_prefix(kDownloadKey.size());
        while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r'))
            rest.remove_suffix(1);
        // A later entry discards the earlier result even when it is malformed itself, so the last
        // one decides.
        found.reset();
        // A lone quote is both front and back; the size test keeps size() - 2 from wrapping.
        if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') continue;
        rest = rest.substr(1, rest.size() - 2);
        // The format escapes nothing else a path needs; a value with a quote
        // or an escape is not one this reader trusts.
        if (rest.find_first_of("\"\\`") != std::string_view::npos) continue;
        if (rest.starts_with(kHomePrefix)) {
            std::string_view tail = rest.substr(kHomePrefix.size());
            if (!tail.empty() && tail.front() != '/') continue;
            // Joining with an absolute path would drop home, so leading slashes go: with home
            // /home/u, "$HOME//Files" gives /home/u/Files, while "$HOMEx/Files" was refused above.
            while (!tail.empty() && tail.front() == '/')
                tail.remove_prefix(1);
            if (tail.empty()) continue;  // the home folder itself: no download folder
            found = home / std::filesystem::path(tail);
        } else if (rest.starts_with('/')) {
            found = std::filesystem::path(rest);
        }
    }
    return found;
}

std::optional<std::filesystem::path> locate_downloads_folder(const std::optional<std::filesystem::path>& configured,
                                                             const DownloadsEnvironment& environment) {
    std::optional<std::filesystem::path> folder = configured;
    if (!folder) {
        if (!environment.home) return std::nullopt;
        const std::filesystem::path config = environment.config_home.value_or(*environment.home / ".config");
        if (const auto text = read_small_file(config / "user-dirs.dirs"))
            folder = user_download_dir(*text, *environment.home);
        if (!folder) folder = *environment.home / "Downloads";
    }
    std::error_code error;
    std::filesystem::create_directories(*folder, error);
    // An existing folder is no error for create_directories, so this test, not its return value,
    // decides.
    if (error || !std::filesystem::is_directory(*folder, error) || error) return std::nullopt;
    return folder;
}

}  // namespace korvane::mesh_vpn::ui::files
