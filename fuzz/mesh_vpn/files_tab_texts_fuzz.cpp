// The two outside texts the Files tab reads: the desktop's user-directories
// settings (for the download folder) and the file address the desktop
// portal's chooser answers with. A download folder found is absolute and,
// when given relative to $HOME, inside the home folder; a path read from
// an address is absolute and holds no NUL.
// Seeds: the usual settings file, an absolute entry, the home folder
// itself, quotes and escapes; local, remote and escaped addresses.
#include "harness/round_trip.hpp"
#include "mesh_vpn/ui/files/downloads_folder.hpp"
#include "mesh_vpn/ui/files/picker/portal_chooser.hpp"

namespace korvane::fuzz {

std::vector<Input> seeds() {
    return {
        bytes_of("XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"),
        bytes_of("XDG_DOWNLOAD_DIR=\"/data/incoming\"\n"),
        bytes_of("XDG_DOWNLOAD_DIR=\"$HOME/\"\n"),
        bytes_of("XDG_DOWNLOAD_DIR=\"$HOME/../../etc\"\n"),
        bytes_of("XDG_DOWNLOAD_DIR=\"$HOME/a\\\"b\"\n"),
        bytes_of("file:///home/u/a%20b.txt"),
        bytes_of("file://localhost/tmp/x"),
        bytes_of("file://server/share"),
        bytes_of("file:///tmp/%00"),
    };
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace files = korvane::mesh_vpn::ui::files;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path home = "/home/fuzz";
    if (const auto folder = files::user_download_dir(text, home)) {
        korvane::fuzz::require(folder->is_absolute());
        if (text.find("\"/") == std::string_view::npos)
            korvane::fuzz::require(folder->native().starts_with(home.native() + "/"));
    }
    if (const auto path = files::picker::path_from_file_uri(text)) {
        korvane::fuzz::require(path->is_absolute());
        korvane::fuzz::require(path->native().find('\0') == std::string::npos);
    }
    return 0;
}
