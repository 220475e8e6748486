// The file transfer record the window's sharing view shows, and the texts
// it shows for one: the status line with its tone, the one-line summary,
// and byte sizes with a unit.
#pragma once

#include "mesh_vpn/text/byte_size.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::mesh_vpn::home_service {

enum class FileTransferDirection : std::uint8_t { Incoming, Outgoing };

enum class FileTransferState : std::uint8_t {
    WaitingForPeer,
    WaitingForUser,
    InProgress,
    Checking,
    Saving,
    Done,
    Declined,
    Failed,
};

// Why a transfer failed, as the transfer reports it; any other value reads
// as a refusal.
enum class FileTransferFailure : std::uint8_t {
    PeerBusy = 1,
    TooLarge = 2,
    NoFreeSpace = 3,
    NotAccepting = 4,
    UpdateRequired = 5,
    Cancelled = 6,
    CancelledByPeer = 7,
    PeerLeftHome = 8,
    SharingTurnedOff = 9,
    PeerUnresponsive = 10,
    OfferExpired = 11,
    DamagedInTransit = 12,
    SaveFailed = 13,
    ReadFailed = 14,
    ConnectionChanged = 15,
    RemovedFromHome = 16,
    PeerCannotReceive = 17,
};

struct FileTransferView {
    FileTransferDirection direction = FileTransferDirection::Incoming;
    std::optional<std::string> peer_name;
    FileTransferState state = FileTransferState::WaitingForPeer;
    // With `Failed` only; none for a transfer stopped without a reason.
    std::optional<std::uint8_t> failure;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    std::optional<std::uint64_t> rate;  // bytes per second
    std::uint64_t size = 0;
    std::optional<std::filesystem::path> saved_path;
};

enum class TransferTone : std::uint8_t { Neutral = 0, Active = 1, Done = 2, Failed = 3 };

struct FileTransferStatus {
    std::string text;
    TransferTone tone = TransferTone::Neutral;
    friend bool operator==(const FileTransferStatus&, const FileTransferStatus&) = default;
};

// The name shown for a transfer's peer when it has none.
inline constexpr std::string_view kUnnamedPeer = "Another device";

FileTransferStatus file_transfer_status_text(const FileTransferView& transfer);

// "From {peer} · {size}" or "To {peer} · {size}".
std::string file_transfer_line(const FileTransferView& transfer);

// Sizes and rates are written in B, KiB, MiB or GiB, as everywhere in the
// window.
using text::format_byte_size;

}  // namespace korvane::mesh_vpn::home_service
