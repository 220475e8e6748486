#include "mesh_vpn/home_service/file_transfer_text.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "mesh_vpn/text/text_rules.hpp"

namespace korvane::mesh_vpn::home_service {

namespace {

using Failure = FileTransferFailure;

std::string_view peer_of(const FileTransferView& transfer) {
    return transfer.peer_name ? std::string_view(*transfer.peer_name) : kUnnamedPeer;
}

bool outgoing(const FileTransferView& transfer) {
    return transfer.direction == FileTransferDirection::Outgoing;
}

std::string declined(const FileTransferView& transfer) {
    return outgoing(transfer) ? fmt::format("Declined by {}", peer_of(transfer)) : std::string("Declined");
}

unsigned percent_of(const FileTransferView& transfer) {
    if (transfer.bytes_total == 0) return 100;
    const float ratio = static_cast<float>(std::min(transfer.bytes_done, transfer.bytes_total)) /
                        static_cast<float>(transfer.bytes_total);
    return static_cast<unsigned>(std::floor(100.0f * ratio));
}

std::string saved_text(const FileTransferView& transfer) {
    if (transfer.saved_path) {
        const std::string name = transfer.saved_path->filename().string();
        if (!name.empty() && text::scalar_count(name)) return "Saved to Downloads/" + name;
    }
    return "Received";
}

// The text after "Failed: ".
std::string failure_reason(const FileTransferView& transfer, std::uint8_t failure) {
    const auto peer = peer_of(transfer);
    switch (static_cast<Failure>(failure)) {
        case Failure::PeerBusy: return fmt::format("{} is busy. Try again later", peer);
        case Failure::TooLarge: return fmt::format("The file is too large for {}", peer);
        case Failure::NoFreeSpace:
            return outgoing(transfer) ? fmt::format("{} doesn't have enough free space", peer)
                                      : std::string("Not enough free space on this device");
        case Failure::NotAccepting: return fmt::format("{} isn't accepting files right now", peer);
        case Failure::UpdateRequired: return fmt::format("{} needs a Korvane update", peer);
        case Failure::PeerLeftHome: return fmt::format("{} left your Home", peer);
        case Failure::PeerUnresponsive: return fmt::format("{} stopped responding", peer);
        case Failure::OfferExpired: return "The offer expired";
        case Failure::DamagedInTransit: return "The file didn't arrive intact. Nothing was saved";
        case Failure::SaveFailed: return "The file couldn't be saved";
        case Failure::ReadFailed: return "The file couldn't be read";
        case Failure::ConnectionChanged: return "Your connection changed. Send it again";
        case Failure::RemovedFromHome: return "This device was removed from your Home";
        case Failure::PeerCannotReceive: return fmt::format("{} can't receive files right now", peer);
        default: return declined(transfer);
    }
}

FileTransferStatus failed_status(const FileTransferView& transfer) {
    if (!transfer.failure) return {"Stopped", TransferTone::Failed};
    switch (static_cast<Failure>(*transfer.failure)) {
        case Failure::Cancelled: return {"Cancelled", TransferTone::Neutral};
        case Failure::CancelledByPeer:
            return {fmt::format("Cancelled by {}", peer_of(transfer)), TransferTone::Neutral};
        case Failure::SharingTurnedOff:
            return {"Stopped because your Home turned off file sharing", TransferTone::Neutral};
        default: return {"Failed: " + failure_reason(transfer, *transfer.failure), TransferTone::Failed};
    }
}

}  // namespace

FileTransferStatus file_transfer_status_text(const FileTransferView& transfer) {
    switch (transfer.state) {
        case FileTransferState::WaitingForPeer:
            return {fmt::format("Waiting for {} to accept", peer_of(transfer)), TransferTone::Neutral};
        case FileTransferState::WaitingForUser: return {"Waiting for your answer", TransferTone::Neutral};
        case FileTransferState::InProgress: {
            const std::string_view direction = outgoing(transfer) ? "Sending" : "Receiving";
            std::string text = fmt::format("{} \u00b7 {}%", direction, percent_of(transfer));
            if (transfer.rate) text += fmt::format(" \u00b7 {}/s", format_byte_size(*transfer.rate));
            return {std::move(text), TransferTone::Active};
        }
        case FileTransferState::Checking: return {"Checking the file", TransferTone::Active};
        case FileTransferState::Saving: return {"Saving to Downloads", TransferTone::Active};
        case FileTransferState::Done:
            return {outgoing(transfer) ? fmt::format("Sent to {}", peer_of(transfer)) : saved_text(transfer),
                    TransferTone::Done};
        case FileTransferState::Declined: return {declined(transfer), TransferTone::Neutral};
        case FileTransferState::Failed: return failed_status(transfer);
    }
    return {"Stopped", TransferTone::Failed};
}

std::string file_transfer_line(const FileTransferView& transfer) {
    return fmt::format("{} {} \u00b7 {}", outgoing(transfer) ? "To" : "From", peer_of(transfer),
                       format_byte_size(transfer.size));
}

}  // namespace korvane::mesh_vpn::home_service
