// The final names a received file may take, over any offered name: every
// candidate is one path component inside the downloads folder (not empty,
// not "." or "..", no "/" or NUL), at most 255 bytes of valid UTF-8, never
// of the partial-file form, and no two candidates are the same.
// Seeds: ordinary names, names that climb out of the folder, a long stem
// with multi-byte characters and a name of the partial form.
#include "harness/round_trip.hpp"
#include "mesh_vpn/sharing/storage/download_names.hpp"
#include "platform/text/utf8.hpp"

#include <set>

namespace {

using namespace korvane::mesh_vpn::sharing::storage;

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    return {
        bytes_of("report.pdf"),
        bytes_of(".bashrc"),
        bytes_of("../x"),
        bytes_of("a/b"),
        bytes_of(std::string("a\0b", 3)),
        bytes_of(std::string(120, 'x') + "\xC3\xA9\xE2\x82\xAC" + std::string(120, 'y') + ".tar.gz"),
        bytes_of(".00112233445566778899aabbccddeeff.korvane-part"),
        bytes_of(std::string(300, '.')),
    };
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TransferId transfer{};
    for (std::size_t i = 0; i < transfer.size() && i < size; ++i)
        transfer[i] = data[i];
    const std::string_view offered(reinterpret_cast<const char*>(data), size);
    const auto names = download_candidate_names(offered, transfer);
    korvane::fuzz::require(names.size() == kCandidateCount || names.size() == kCandidateCount - 1);
    std::set<std::string> distinct;
    for (const auto& name : names) {
        korvane::fuzz::require(!name.empty() && name.size() <= kMaxFileNameBytes);
        korvane::fuzz::require(name != "." && name != "..");
        korvane::fuzz::require(name.find('/') == std::string::npos && name.find('\0') == std::string::npos);
        korvane::fuzz::require(korvane::platform::text::is_valid_utf8(name));
        korvane::fuzz::require(!parse_partial_download_name(name));
        korvane::fuzz::require(distinct.insert(name).second);
    }
    return 0;
}
