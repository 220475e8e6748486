// The file-transfer engine: moves whole files between this device and the
// peers of its current transfer peer set, under the application's commands.
// `start_file_transfer_engine` starts the engine's task and returns its
// handle; the handle's operations check a request against the transfer
// table, reserve what it needs there and queue one command for the task
// without waiting. Frames from peers arrive through the inbound queue whose
// receiving side the engine is started with, each carrying the peer of the
// session that delivered it; frames to peers leave through the send function
// the engine is started with.
//
// Received bytes go only into the descriptor handed to `accept_offer`: the
// engine opens no file of its own.
#pragma once

#include "corvat/file_transfer/context/transfer_context.hpp"
#include "corvat/file_transfer/io/file_transfer_error.hpp"
#include "corvat/file_transfer/io/transfer_source.hpp"
#include "platform/runtime/oneshot.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace korvane::corvat::file_transfer::task {

namespace runtime = platform::runtime;
using context::TransferId;
using io::FileTransferError;

// The reason code of the peer set the engine starts with.
inline constexpr std::uint8_t kInitialPeerSetReason = 2;
inline constexpr std::size_t kLaneReportSlots = lanes::kChunkReportSlots;

class FileTransferEngine {
public:
    FileTransferEngine(FileTransferEngine&&) noexcept = default;
    FileTransferEngine& operator=(FileTransferEngine&&) noexcept = default;

    // Offers `source` to `peer`: `UnknownPeer` when the peer is not in the
    // current set, `PeerBusy` at 2 outgoing transfers to it, `Capacity` at
    // 4 in all or when the command queue is full, `Stopped` after the
    // engine's end. The source's file is closed on every refusal.
    std::expected<TransferId, FileTransferError> offer_file_to_peer(const std::string& peer, io::TransferSource source);
    // Receives an offered file into `file` (closed on every refusal).
    std::expected<void, FileTransferError> accept_offer(const std::string& peer, const TransferId& transfer,
                                                        platform::io::OwnedFd file);
    // Refuses an offer with a code of the application's choosing.
    std::expected<void, FileTransferError> refuse_offer(const std::string& peer, const TransferId& transfer,
                                                        std::uint8_t code);
    // Stops a live transfer that does not wait for a verdict.
    std::expected<void, FileTransferError> stop_transfer(const std::string& peer, const TransferId& transfer);
    // The verdict on a fully received file: saved (committed) or not.
    std::expected<void, FileTransferError> commit_inbound_transfer(const std::string& peer, const TransferId& transfer,
                                                                   bool saved);

    // Replaces the peer set; transfers of peers it leaves out stop with
    // `reason`.
    void replace_transfer_peers(std::shared_ptr<const context::TransferPeerSet> peers, std::uint8_t reason);
    // Whether new offers from peers are taken up (true at start).
    void set_receive_enabled(bool enabled);

    // Stops the engine with `reason`: every transfer ends with a Stop
    // carrying it. Only the first call counts.
    void stop(std::uint8_t reason);
    // Completes when the engine task has ended.
    runtime::Task<void> join();

    // The application's view of every transfer.
    context::TransferTableSnapshot transfers() const { return table_->snapshot(); }
    const std::shared_ptr<context::TransferTable>& table() const { return table_; }

private:
    friend std::expected<FileTransferEngine, FileTransferError> start_file_transfer_engine(
        lanes::LaneSend, std::string, runtime::mpsc::Receiver<context::InboundTransferFrame>,
        std::shared_ptr<context::FileTransferObserver>, std::shared_ptr<const context::TransferPeerSet>,
        window::FileTransferTimings, runtime::Handle, std::shared_ptr<runtime::Clock>);

    FileTransferEngine(runtime::mpsc::Sender<context::TransferCommand> commands,
                       runtime::watch::Sender<context::PeerSetUpdate> peers, runtime::watch::Sender<bool> receive,
                       std::shared_ptr<context::TransferTable> table, runtime::oneshot::Sender<std::uint8_t> stop,
                       runtime::JoinHandle<void> task);

    // With the table's mutex held: `peer`'s entry of `transfer` when its
    // state `permits` the operation, else `UnknownTransfer` or `InvalidState`.
    std::expected<context::TransferEntry*, FileTransferError> answerable_entry(
        const std::string& peer, const TransferId& transfer, bool (*permits)(const context::TransferEntry&));
    // With the table's mutex held: queues a command without waiting.
    std::expected<void, FileTransferError> queue(context::TransferCommand command);

    runtime::mpsc::Sender<context::TransferCommand> commands_;
    runtime::watch::Sender<context::PeerSetUpdate> peers_;
    runtime::watch::Sender<bool> receive_enabled_;
    std::shared_ptr<context::TransferTable> table_;
    std::optional<runtime::oneshot::Sender<std::uint8_t>> stop_;
    runtime::JoinHandle<void> task_;
};

// Starts an engine on `runtime`, timing with `clock`: `send` writes a frame
// to a peer (the relay client's direct send), `label` names the engine in
// logs, `inbound` brings peers' frames, `observer` hears of changes, `peers`
// is the first transfer peer set. `InvalidTimings` starts nothing and
// releases every argument (closing `inbound`).
std::expected<FileTransferEngine, FileTransferError> start_file_transfer_engine(
    lanes::LaneSend send, std::string label, runtime::mpsc::Receiver<context::InboundTransferFrame> inbound,
    std::shared_ptr<context::FileTransferObserver> observer, std::shared_ptr<const context::TransferPeerSet> peers,
    window::FileTransferTimings timings, runtime::Handle runtime, std::shared_ptr<runtime::Clock> clock);
// The same on the calling thread's runtime and the system clock.
std::expected<FileTransferEngine, FileTransferError> start_file_transfer_engine(
    lanes::LaneSend send, std::string label, runtime::mpsc::Receiver<context::InboundTransferFrame> inbound,
    std::shared_ptr<context::FileTransferObserver> observer, std::shared_ptr<const context::TransferPeerSet> peers,
    window::FileTransferTimings timings);

}  // namespace korvane::corvat::file_transfer::task
