// The file-transfer task: the one task that owns an engine's transfer
// context. Everything that can change a transfer reaches it as an input,
// and it serves them one at a time in a fixed order of priority (stop, peer
// set, receive switch, commands, deadlines, lane reports, file results,
// frames from peers), telling the application after every step that changed
// the transfer table. At stop it ends every transfer, drains the lanes and
// releases the context.
#pragma once

#include "corvat/file_transfer/context/transfer_context.hpp"
#include "platform/runtime/oneshot.hpp"

#include <memory>

namespace korvane::corvat::file_transfer::task {

namespace runtime = platform::runtime;

// The receiving sides of the task's inputs, in the order it serves them.
struct TransferTaskInputs {
    runtime::oneshot::Receiver<std::uint8_t> stop;
    runtime::watch::Receiver<context::PeerSetUpdate> peers;
    runtime::watch::Receiver<bool> receive_enabled;
    runtime::mpsc::Receiver<context::TransferCommand> commands;
    runtime::mpsc::Receiver<lanes::ChunkReport> lane_reports;
    runtime::mpsc::Receiver<io::IoResult> io_results;
    runtime::mpsc::Receiver<context::InboundTransferFrame> inbound;
};

// Ends only through its stop sequence: a stop signal (with its reason), or
// reason 8 when the engine handle went away (any of its senders dropped) or
// the inbound frame queue was closed.
runtime::Task<void> run_file_transfer_task(std::unique_ptr<context::TransferContext> context,
                                           TransferTaskInputs inputs);

}  // namespace korvane::corvat::file_transfer::task
