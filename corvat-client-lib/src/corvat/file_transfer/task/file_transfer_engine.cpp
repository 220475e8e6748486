/*
 * Gives the application a handle on a running file-transfer task. Requests are checked at once
 * against a table shared with that task, under the table's mutex, and then passed on as commands
 * through a bounded queue, so a successful return means queued and not done. Peer set and receive
 * switch travel as replaceable latest values, the stop reason as a single message.
 * `start_file_transfer_engine` builds the channels and the table, shares them out between handle
 * and task, and starts the task last.
 */
#include "corvat/file_transfer/task/file_transfer_engine.hpp"

#include "corvat/file_transfer/task/file_transfer_task.hpp"
#include "corvat/file_transfer/task/transfer_timings.hpp"
#include "relay/crypto/secure_random.hpp"

namespace korvane::corvat::file_transfer::task {

namespace {

namespace state_code = context::state_code;
using io::FileTransferErrorKind;

std::unexpected<FileTransferError> refused(FileTransferErrorKind kind) {
    return std::unexpected(FileTransferError{kind});
}

}  // namespace

FileTransferEngine::FileTransferEngine(runtime::mpsc::Sender<context::TransferCommand> commands,
                                       runtime::watch::Sender<context::PeerSetUpdate> peers,
                                       runtime::watch::Sender<bool> receive,
                                       std::shared_ptr<context::TransferTable> table,
                                       runtime::oneshot::Sender<std::uint8_t> stop, runtime::JoinHandle<void> task)
    : commands_(std::move(commands)),
      peers_(std::move(peers)),
      receive_enabled_(std::move(receive)),
      table_(std::move(table)),
      stop_(std::move(stop)),
      task_(std::move(task)) {}

// Never waits, which matters because its callers hold the table's mutex. A full queue becomes
// `Capacity`, which may pass; any other failure becomes `Stopped`.
std::expected<void, FileTransferError> FileTransferEngine::queue(context::TransferCommand command) {
    auto sent = commands_.try_send(std::move(command));
    if (sent) return {};
    // The command comes back with the error and releases what it carries.
    return refused(sent.error().kind == runtime::TrySendKind::full ? FileTransferErrorKind::Capacity
                                                                   : FileTransferErrorKind::Stopped);
}

std::expected<TransferId, FileTransferError> FileTransferEngine::offer_file_to_peer(const std::string& peer,
                                                                                    io::TransferSource source) {
    // Held from the first check to the last count. Two offers made at once cannot both take the
    // last place, and whoever locks the table next sees the queued offer together with its entry.
    std::lock_guard lock(table_->mutex);
    const context::PeerSetUpdate current = peers_.borrow();
    // A missing peer set is treated like an empty one: no peer is known.
    if (!current.peers || !current.peers->contains(peer)) return refused(FileTransferErrorKind::UnknownPeer);
    // Compared with `>=` because this offer would add one more. The limit per peer comes first, so
    // a caller that has reached both gets `PeerBusy`.
    if (table_->outgoing_to(peer) >= context::kMaxOutgoingPerPeer) return refused(FileTransferErrorKind::PeerBusy);
    if (table_->outgoing >= context::kMaxOutgoingTransfers) return refused(FileTransferErrorKind::Capacity);

    // An identifier the table still shows, live or ended, is never reused.
    TransferId transfer = relay::crypto::random_16_bytes();
    while (table_->entries.contains(transfer))
        transfer = relay::crypto::random_16_bytes();
    // Built before the command, since the name, media type and size are read from `source`, which
    // the command then takes over.
    context::TransferEntry entry{
        peer, false, state_code::kOutgoingOffered, 0, source.name(), source.media_type(), source.size(), 0, 0};
    // The table is changed only after the command is queued, so a refused offer leaves nothing to
    // undo.
    if (auto queued = queue(context::command::Offer{std::move(source), peer, transfer}); !queued)
        return std::unexpected(queued.error());
    table_->entries[transfer] = std::move(entry);
    // The totals rise under the same lock as the entry, as the next offer is measured against
    // them.
    ++table_->outgoing;
    ++table_->outgoing_by_peer[peer];
    return transfer;
}

// Finds the entry a request may act on. The caller must hold the table's mutex and use the
// returned pointer only while holding it, because the entry can change or go once the lock is
// released. `permits` decides which states the request allows.
std::expected<context::TransferEntry*, FileTransferError> FileTransferEngine::answerable_entry(
    const std::string& peer, const TransferId& transfer, bool (*permits)(const context::TransferEntry&)) {
    auto entry = table_->entries.find(transfer);
    // A transfer of another peer is answered like one that does not exist, so the caller does not
    // learn that the identifier is in use.
    if (entry == table_->entries.end() || entry->second.peer != peer)
        return refused(FileTransferErrorKind::UnknownTransfer);
    if (!permits(entry->second)) return refused(FileTransferErrorKind::InvalidState);
    return &entry->second;
}

namespace {

bool is_incoming_in(const context::TransferEntry& entry, std::uint8_t state) {
    return entry.incoming && entry.state == state;
}
bool is_waiting_offer(const context::TransferEntry& entry) {
    return is_incoming_in(entry, state_code::kIncomingOffered);
}
// Live, and not waiting for the application's verdict.
bool is_stoppable(const context::TransferEntry& entry) {
    // Relies on the numeric order of the state codes: the range spans both directions, from an
    // outgoing offer to an incoming file under verification. A new code placed between the two
    // becomes stoppable without a change here.
    return entry.state >= state_code::kOutgoingOffered && entry.state <= state_code::kIncomingVerifying;
}
bool is_verified(const context::TransferEntry& entry) {
    return is_incoming_in(entry, state_code::kIncomingVerified);
}

}  // namespace

std::expected<void, FileTransferError> FileTransferEngine::accept_offer(const std::string& peer,
                                                                        const TransferId& transfer,
                                                                        platform::io::OwnedFd file) {
    std::lock_guard lock(table_->mutex);
    auto entry = answerable_entry(peer, transfer, is_waiting_offer);
    if (!entry) return std::unexpected(entry.error());
    // Checked after the entry, so a wrong identifier or state is reported as such even when no
    // place is free.
    if (table_->accepted >= context::kMaxAcceptedTransfers) return refused(FileTransferErrorKind::Capacity);
    // On failure the entry still shows a waiting offer, so the accept can be tried again, with a
    // new `file`, as this one went with the command.
    if (auto queued = queue(context::command::Accept{peer, transfer, std::move(file)}); !queued) return queued;
    (*entry)->state = state_code::kIncomingReceiving;
    // State and count change here and not when the task gets to the command. A second accept right
    // after this one thus fails with `InvalidState`, and the limit already counts this transfer.
    ++table_->accepted;
    return {};
}

std::expected<void, FileTransferError> FileTransferEngine::refuse_offer(const std::string& peer,
                                                                        const TransferId& transfer, std::uint8_t code) {
    std::lock_guard lock(table_->mutex);
    if (auto entry = answerable_entry(peer, transfer, is_waiting_offer); !entry) return std::unexpected(entry.error());
    // Unlike an accept, this leaves the entry as it is; until the task acts on the command, the
    // table still shows a waiting offer.
    return queue(context::command::Refuse{peer, transfer, code});
}

std::expected<void, FileTransferError> FileTransferEngine::stop_transfer(const std::string& peer,
                                                                         const TransferId& transfer) {
    std::lock_guard lock(table_->mutex);
    // Applies to outgoing and incoming transfers alike. A verified incoming file is outside the
    // range and is settled through `commit_inbound_transfer` instead.
    if (auto entry = answerable_entry(peer, transfer, is_stoppable); !entry) return std::unexpected(entry.error());
    return queue(context::command::Stop{peer, transfer});
}

std::expected<void, FileTransferError> FileTransferEngine::commit_inbound_transfer(const std::string& peer,
                                                                                   const TransferId& transfer,
                                                                                   bool saved) {
    std::lock_guard lock(table_->mutex);
    // Only an incoming transfer in the verified state takes a verdict; earlier or later calls get
    // `InvalidState`. `saved` is passed on unchanged, also when false.
    if (auto entry = answerable_entry(peer, transfer, is_verified); !entry) return std::unexpected(entry.error());
    return queue(context::command::Verdict{peer, transfer, saved});
}

void FileTransferEngine::replace_transfer_peers(std::shared_ptr<const context::TransferPeerSet> peers,
                                                std::uint8_t reason) {
    // Replaces the value instead of queueing it, so it cannot fail for lack of room.
    // `offer_file_to_peer` reads the same value and follows the new set at once, even before the
    // task has reacted. Of two quick replacements the task may see only the second, with its
    // reason.
    peers_.send_replace(context::PeerSetUpdate{std::move(peers), reason});
}

void FileTransferEngine::set_receive_enabled(bool enabled) {
    receive_enabled_.send_replace(enabled);
}

void FileTransferEngine::stop(std::uint8_t reason) {
    // The sender is used up by the first call, so the first reason stands and later calls do
    // nothing.
    if (!stop_) return;
    (void)std::move(*stop_).send(reason);
    stop_.reset();
}

runtime::Task<void> FileTransferEngine::join() {
    // Waits for the end of the task without asking for it; `stop` has to be called for that.
    co_await task_.join();
}

std::expected<FileTransferEngine, FileTransferError> start_file_transfer_engine(
    lanes::LaneSend send, std::string label, runtime::mpsc::Receiver<context::InboundTransferFrame> inbound,
    std::shared_ptr<context::FileTransferObserver> observer, std::shared_ptr<const context::TransferPeerSet> peers,
    window::FileTransferTimings timings, runtime::Handle runtime, std::shared_ptr<runtime::Clock> clock) {
    // Checked before anything is created, so bad timings leave no channel or task behind.
    if (auto valid = validate_transfer_timings(timings); !valid) return std::unexpected(valid.error());

    auto [command_sender, commands] = runtime::mpsc::channel<context::TransferCommand>(context::kCommandSlots);
    auto [report_sender, reports] = runtime::mpsc::channel<lanes::ChunkReport>(kLaneReportSlots);
    auto [io_sender, io_results] = runtime::mpsc::channel<io::IoResult>(io::kIoResultSlots);
    // The watch below gets a copy and the context later takes the original, so both begin with the
    // same peers and reason.
    context::PeerSetUpdate initial{std::move(peers), kInitialPeerSetReason};
    auto [peer_sender, peer_receiver] = runtime::watch::channel<context::PeerSetUpdate>(initial);
    // Receiving is on from the start, until `set_receive_enabled` says otherwise.
    auto [receive_sender, receive_receiver] = runtime::watch::channel<bool>(true);
    auto [stop_sender, stop_receiver] = runtime::oneshot::channel<std::uint8_t>();
    auto table = std::make_shared<context::TransferTable>();

    // `table` and `runtime` are passed as copies because both are used again below: the handle
    // shares the table, and the runtime starts the task. The context also gets the sending ends
    // for reports and file results, whose receiving ends go to the same task.
    auto context = std::make_unique<context::TransferContext>(
        context::ContextParts{std::move(send), std::move(label), timings, std::move(observer), table, runtime,
                              std::move(clock), std::move(report_sender), std::move(io_sender), std::move(initial)});
    TransferTaskInputs inputs{std::move(stop_receiver), std::move(peer_receiver), std::move(receive_receiver),
                              std::move(commands),      std::move(reports),       std::move(io_results),
                              std::move(inbound)};
    // Comes after all inputs are complete, as the task may begin running before this function
    // returns.
    runtime::JoinHandle<void> task = runtime.spawn(run_file_transfer_task(std::move(context), std::move(inputs)));
    return FileTransferEngine(std::move(command_sender), std::move(peer_sender), std::move(receive_sender),
                              std::move(table), std::move(stop_sender), std::move(task));
}

std::expected<FileTransferEngine, FileTransferError> start_file_transfer_engine(
    lanes::LaneSend send, std::string label, runtime::mpsc::Receiver<context::InboundTransferFrame> inbound,
    std::shared_ptr<context::FileTransferObserver> observer, std::shared_ptr<const context::TransferPeerSet> peers,
    window::FileTransferTimings timings) {
    // Uses the runtime the caller is running on and the system clock; the longer form is for
    // callers that supply their own.
    return start_file_transfer_engine(std::move(send), std::move(label), std::move(inbound), std::move(observer),
                                      std::move(peers), timings, runtime::Handle::current(), runtime::system_clock());
}

}  // namespace korvane::corvat::file_transfer::task
