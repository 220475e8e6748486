/*
 * Builds and recognises the names a download has on disk, without touching the file system.
 * `download_candidate_names` sanitizes the offered name, splits it at the last dot and lets
 * `candidate_name` fit each numbered form into the byte limit. The partial form is parsed here
 * too, so that it can be kept out of the candidates.
 */
#include "mesh_vpn/sharing/storage/download_names.hpp"

#include "corvat/network/texts/transfer_file_name.hpp"

namespace korvane::mesh_vpn::sharing::storage {

namespace {

bool is_continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

}  // namespace

std::string partial_download_name(const TransferId& transfer) {
    std::string name(".");
    relay::api::format_transfer_id(transfer, name);
    name += kPartialSuffix;
    return name;
}

std::optional<TransferId> parse_partial_download_name(std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(kPartialSuffix)) return std::nullopt;
    name.remove_prefix(1);
    name.remove_suffix(kPartialSuffix.size());
    auto id = relay::api::parse_transfer_id(name);
    if (!id) return std::nullopt;
    return *id;
}

std::string candidate_name(std::string_view stem, std::string_view extension, std::string_view suffix) {
    std::string whole;
    // With an extension of 252 bytes and the suffix " (1)", 256 bytes would leave no room for a
    // stem. Folded, the whole name is cut to 251 bytes and the suffix ends it.
    if (extension.size() + suffix.size() >= kMaxFileNameBytes) {
        whole.assign(stem);
        whole += extension;
        stem = whole;
        extension = {};
    }
    const std::size_t reserved = suffix.size() + extension.size();
    std::size_t room = reserved >= kMaxFileNameBytes ? 0 : kMaxFileNameBytes - reserved;
    if (room < stem.size()) {
        // `stem[room]` is the first byte to be cut off; while it continues a character, the cut
        // moves back. With room 251 and a three-byte character at 249 to 251, the stem ends at
        // 249.
        while (room > 0 && is_continuation(stem[room]))
            --room;
        stem = stem.substr(0, room);
    }
    std::string out(stem);
    out += suffix;
    out += extension;
    return out;
}

std::vector<std::string> download_candidate_names(std::string_view offered_name, const TransferId& transfer) {
    const std::string safe = corvat::network::texts::sanitize_transfer_file_name(offered_name);
    const std::string_view name(safe);
    std::string_view stem = name;
    std::string_view extension;
    // A leading dot starts no extension: ".profile" becomes ".profile (1)", while "a.tar.gz"
    // becomes "a.tar (1).gz".
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    std::vector<std::string> names;
    names.reserve(kCandidateCount);
    // A received file never takes a name of the partial form: stale clean-up
    // would remove it, and it would block that download's partial file.
    if (!parse_partial_download_name(safe)) names.push_back(safe);
    for (int n = 1; n <= 99; ++n)
        names.push_back(candidate_name(stem, extension, " (" + std::to_string(n) + ")"));
    names.push_back(candidate_name(stem, extension, " (" + relay::api::format_transfer_id(transfer) + ")"));
    return names;
}

}  // namespace korvane::mesh_vpn::sharing::storage
