// What the sharing session asks of the file-transfer engine of its Home
// session. Every operation answers one byte: 255 for success, the engine's
// codes 43 to 51 (see `engine_code`) or another failure code. The sharing
// link adapts the relay client's engine to it; the session's tests use a
// scripted one.
#pragma once

#include "corvat/file_transfer/context/transfer_context.hpp"
#include "corvat/file_transfer/io/transfer_source.hpp"
#include "mesh_vpn/sharing/session/sharing_types.hpp"
#include "platform/io/owned_fd.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace korvane::mesh_vpn::sharing {

using TransferPeerSet = corvat::file_transfer::context::TransferPeerSet;
using FileSource = corvat::file_transfer::io::TransferSource;

class SharingEngine {
public:
    virtual ~SharingEngine() = default;
    // Takes ownership of the source (its file is closed on a refusal).
    virtual std::expected<TransferId, std::uint8_t> offer_file(const std::string& recipient, FileSource source) = 0;
    // Receives the download into `file` (closed on a refusal).
    virtual std::uint8_t accept_offer(const std::string& peer, const TransferId& transfer,
                                      platform::io::OwnedFd file) = 0;
    // `reason` is 0, or 3 for lack of space.
    virtual std::uint8_t decline_offer(const std::string& peer, const TransferId& transfer, std::uint8_t reason) = 0;
    virtual std::uint8_t cancel_transfer(const std::string& peer, const TransferId& transfer) = 0;
    virtual std::uint8_t commit_download(const std::string& peer, const TransferId& transfer, bool saved) = 0;
    virtual void set_peers(std::shared_ptr<const TransferPeerSet> peers, std::uint8_t reason) = 0;
    // Whether offers from peers are taken up (this device is visible).
    virtual void set_visibility(bool visible) = 0;
    // Every transfer, in the engine's order.
    virtual std::vector<Transfer> snapshot() = 0;
};

}  // namespace korvane::mesh_vpn::sharing
