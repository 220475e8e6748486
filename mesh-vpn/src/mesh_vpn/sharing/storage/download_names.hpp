// The names of received files in the downloads folder. An unfinished
// download lives under "." + the transfer id in 32 lower-case hexadecimal
// digits + ".korvane-part"; a finished one gets the first free name of the
// candidates made from the offered name (after `sanitize_transfer_file_name`):
// the name itself, "stem (1).ext" to "stem (99).ext", then "stem (<32 hex
// digits of the transfer id>).ext". Every candidate is one path component
// of at most 255 bytes of valid UTF-8.
#pragma once

#include "relay/api/transfer_id.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::mesh_vpn::sharing::storage {

using relay::api::TransferId;

inline constexpr std::size_t kMaxFileNameBytes = 255;
inline constexpr std::string_view kPartialSuffix = ".korvane-part";
// The safe name, 99 numbered names and the one with the transfer id.
inline constexpr std::size_t kCandidateCount = 101;

std::string partial_download_name(const TransferId& transfer);
// The transfer id of a name of the partial form, else nothing.
std::optional<TransferId> parse_partial_download_name(std::string_view name);

// `stem` + `suffix` + `extension` within 255 bytes: when the extension and
// the suffix together take 255 bytes or more the extension is folded into
// the stem; the stem is then cut back to the nearest UTF-8 character
// boundary at or below the room left.
std::string candidate_name(std::string_view stem, std::string_view extension, std::string_view suffix);

// Every candidate final name for `offered_name`, in the order they are
// tried (the safe name is left out when it has the partial form).
std::vector<std::string> download_candidate_names(std::string_view offered_name, const TransferId& transfer);

}  // namespace korvane::mesh_vpn::sharing::storage
