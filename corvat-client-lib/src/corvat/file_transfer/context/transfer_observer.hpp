// The application's side of a file-transfer engine: told when a peer offers
// a file, when a received file's digest matched (it then waits for the
// verdict), and after every step that changed the transfer table. Called
// from the engine task, which it must never hold up.
#pragma once

#include "corvat/file_transfer/context/transfer_table.hpp"

namespace korvane::corvat::file_transfer::context {

class FileTransferObserver {
public:
    virtual ~FileTransferObserver() = default;
    // A peer's offer was taken up; `entry` is in the table with state 4.
    virtual void offer_arrived(const TransferId& transfer, const TransferEntry& entry) = 0;
    // Every byte arrived and matched the sender's digest: the file waits
    // for the application's verdict.
    virtual void download_verified(const TransferId& transfer) = 0;
    virtual void transfers_changed() = 0;
};

}  // namespace korvane::corvat::file_transfer::context
