// The records the sharing session keeps and the window draws: the transfers
// of the file-transfer engine, one row of the Files tab each, the Home
// directory as the session last received it, and the published snapshot.
#pragma once

#include "relay/api/transfer_id.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::mesh_vpn::sharing {

using relay::api::TransferId;

inline constexpr std::uint8_t kNoOverride = 255;
inline constexpr std::uint8_t kNoDetail = 255;
// Phases 0 to 2 are ended transfers; 3 and above are live.
inline constexpr std::uint8_t kFirstLivePhase = 3;

struct Transfer {
    std::string peer;
    std::string file_name;
    std::optional<std::string> saved_path;
    TransferId id{};
    std::uint64_t total_bytes = 0;
    std::uint64_t transferred_bytes = 0;
    std::uint64_t rate = 0;
    std::uint8_t phase = 0;
    std::uint8_t outcome = 0;
    std::uint8_t incoming = 0;
    friend bool operator==(const Transfer&, const Transfer&) = default;
};

struct TransferRow {
    std::int64_t order = -1;
    std::string peer;
    // Made safe with `sanitize_transfer_file_name` when incoming.
    std::string file_name;
    std::optional<std::string> saved_path;
    std::optional<std::string> peer_name;
    TransferId id{};
    std::uint64_t total_bytes = 0;
    std::uint64_t transferred_bytes = 0;
    std::uint64_t rate = 0;
    std::uint8_t incoming = 0;
    std::uint8_t row_class = 0;
    std::uint8_t row_detail = kNoDetail;
    friend bool operator==(const TransferRow&, const TransferRow&) = default;
};

struct DirectoryMember {
    std::string display_name;
    bool not_accepting = false;
    friend bool operator==(const DirectoryMember&, const DirectoryMember&) = default;
};

// The Home directory of one session: the state byte (0 = sharing
// available, 1 and 2 or more = the two unavailable states the Home
// reports), the members by identity and their display names.
struct SharingDirectory {
    std::uint8_t state = 0;
    std::map<std::string, DirectoryMember, std::less<>> members;
    std::map<std::string, std::string, std::less<>> display_names;
};

struct SharingMember {
    std::string identity;
    DirectoryMember member;
    friend bool operator==(const SharingMember&, const SharingMember&) = default;
};

// Status bytes the view shows: 0 idle, 1 waiting for the directory, 2 not
// allowed to share, 3 and 4 the Home's unavailable states, 5 sharing
// available, 6 the session ended.
inline constexpr std::uint8_t kStatusAvailable = 5;
inline constexpr std::uint8_t kStatusEnded = 6;

struct SharingView {
    std::vector<TransferRow> rows;
    // Filled only when `status` is 5.
    std::vector<SharingMember> members;
    std::uint64_t version = 0;
    std::uint8_t visibility = 0;
    std::uint8_t status = 0;
};

// The row of `transfer`: its class and detail from phase, outcome and
// direction, or class 8 with `override_code` as detail when one is given
// for a transfer that did not complete.
TransferRow build_transfer_row(const Transfer& transfer, std::optional<std::string> peer_name,
                               std::uint8_t override_code);

}  // namespace korvane::mesh_vpn::sharing
