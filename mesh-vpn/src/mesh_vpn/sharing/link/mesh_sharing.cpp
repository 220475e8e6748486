/*
 * Connects the sharing link to the relay client's file-transfer engine and to the running mesh
 * engine. Inbound frames pass from the session's inbox through a forwarding task into a bounded
 * channel that the transfer engine reads, while outbound frames leave through a send function
 * built over the mesh network. One adapter turns the transfer engine's results into the link's
 * byte codes, and the other answers the link's questions about the session and starts that engine.
 * The forwarder is spawned only after the engine has started, and it is aborted when the engine is
 * joined or its adapter destroyed.
 */
#include "mesh_vpn/sharing/link/mesh_sharing.hpp"

#include <optional>
#include <utility>

#include "corvat/file_transfer/session_link/session_link.hpp"
#include "corvat/file_transfer/task/file_transfer_engine.hpp"
#include "corvat/network/peer_session_operations.hpp"
#include "corvat/network/service/service_operations.hpp"
#include "mesh_vpn/mesh/mesh_engine.hpp"
#include "mesh_vpn/mesh/mesh_send.hpp"
#include "mesh_vpn/service/home/live_endpoint.hpp"
#include "mesh_vpn/sharing/send_result.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/session/peer_session_error.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::sharing::link {

namespace {

namespace rt = platform::runtime;
namespace ctx = corvat::file_transfer::context;
namespace task = corvat::file_transfer::task;

// Folds a result into the single byte the link works with: kEngineOk for success, otherwise the
// code that engine_code gives for the error.
std::uint8_t code_of(const std::expected<void, FileTransferError>& done) {
    return done ? kEngineOk : engine_code(done.error());
}

// Hands the inbox's frames to the engine, each with the peer of the
// session that delivered it; ends when either side has gone.
rt::Task<void> forward_transfer_frames(rt::mpsc::Receiver<mesh::FileTransferFrame> frames,
                                       rt::mpsc::Sender<ctx::InboundTransferFrame> inbound) {
    for (;;) {
        auto next = frames.receive();
        auto frame = co_await std::move(next);
        // An empty result means that the inbox's side of the channel has closed and no further
        // frame will come.
        if (!frame) co_return;
        // The sender recorded with the frame becomes the authenticated peer, so the engine learns
        // the peer from the session and not from the payload. Each frame is handed over before the
        // next is read, which keeps their order and leaves at most one frame waiting in this task.
        auto put = inbound.send(
            ctx::InboundTransferFrame{ctx::SessionPeer::authenticated(frame->sender.str()), std::move(frame->payload)});
        auto sent = co_await std::move(put);
        // A failed send means the engine has let go of its receiver, so reading on would only
        // discard frames.
        if (!sent) co_return;
    }
}

// Owns the engine together with the task that feeds it, so that neither outlives the other's use.
// Apart from join, the methods pass straight through to the engine and translate only errors and
// data shapes.
class RelayLinkEngine final : public LinkEngine {
public:
    RelayLinkEngine(task::FileTransferEngine engine, rt::JoinHandle<void> forwarder)
        : engine_(std::move(engine)), forwarder_(std::move(forwarder)) {}
    // Covers an adapter that is dropped without join having run; join aborts the forwarder itself.
    ~RelayLinkEngine() override { forwarder_.abort(); }

    // Success carries the id the engine gave the new transfer, and failure carries a byte code in
    // place of the engine's error type.
    std::expected<TransferId, std::uint8_t> offer_file(const std::string& recipient, FileSource source) override {
        auto offered = engine_.offer_file_to_peer(recipient, std::move(source));
        if (!offered) return std::unexpected(engine_code(offered.error()));
        return *offered;
    }
    std::uint8_t accept_offer(const std::string& peer, const TransferId& transfer,
                              platform::io::OwnedFd file) override {
        return code_of(engine_.accept_offer(peer, transfer, std::move(file)));
    }
    std::uint8_t decline_offer(const std::string& peer, const TransferId& transfer, std::uint8_t reason) override {
        return code_of(engine_.refuse_offer(peer, transfer, reason));
    }
    std::uint8_t cancel_transfer(const std::string& peer, const TransferId& transfer) override {
        return code_of(engine_.stop_transfer(peer, transfer));
    }
    std::uint8_t commit_download(const std::string& peer, const TransferId& transfer, bool saved) override {
        return code_of(engine_.commit_inbound_transfer(peer, transfer, saved));
    }
    void set_peers(std::shared_ptr<const TransferPeerSet> peers, std::uint8_t reason) override {
        engine_.replace_transfer_peers(std::move(peers), reason);
    }
    void set_visibility(bool visible) override { engine_.set_receive_enabled(visible); }
    std::vector<Transfer> snapshot() override {
        std::vector<Transfer> transfers;
        // Peer and name are moved out of the entries, which relies on transfers() handing over a
        // table of its own; moving from a shared table would empty the names in it. The saved path
        // stays unset because the entry supplies none here.
        for (auto& [id, entry] : engine_.transfers().entries)
            transfers.push_back(Transfer{
                .peer = std::move(entry.peer),
                .file_name = std::move(entry.name),
                .saved_path = std::nullopt,
                .id = id,
                .total_bytes = entry.size,
                .transferred_bytes = entry.bytes_done,
                .rate = entry.rate,
                .phase = entry.state,
                .outcome = entry.final_code,
                .incoming = static_cast<std::uint8_t>(entry.incoming ? 1 : 0),
            });
        return transfers;
    }

    void stop(std::uint8_t code) override { engine_.stop(code); }
    // Waits for the engine to end and reports an exception as text, so that the caller's shutdown
    // can log it and carry on. It does not ask the engine to end; stop has to come first if the
    // engine is still running.
    rt::Task<std::expected<void, std::string>> join() override {
        std::optional<std::string> failure;
        try {
            auto ended = engine_.join();
            co_await std::move(ended);
        } catch (const std::exception& error) {
            // Only the message is kept, so the normal and the failed ending both go on to the
            // abort below.
            failure = error.what();
        }
        forwarder_.abort();
        if (failure) co_return std::unexpected(std::move(*failure));
        co_return std::expected<void, std::string>{};
    }

private:
    task::FileTransferEngine engine_;
    rt::JoinHandle<void> forwarder_;
};

// Holds the mesh engine by shared ownership, so the network and keys used by the calls below stay
// alive as long as the handle does.
class MeshSharingHandle final : public SharingMesh {
public:
    MeshSharingHandle(std::shared_ptr<mesh::MeshEngine> engine, SharingLaneBinding lanes,
                      std::shared_ptr<rt::Clock> clock)
        : engine_(std::move(engine)), lanes_(std::move(lanes)), clock_(clock ? std::move(clock) : rt::system_clock()) {}

    const std::string& local_identity() const override { return engine_->local_identity; }
    rt::CancellationToken cancellation() const override { return engine_->cancellation; }
    std::optional<std::string> sharing_lane_identity() const override {
        // The identity is given out only for lanes bound to the gateway; otherwise the caller sees
        // none, even if the binding holds a name.
        if (!lanes_.bound_to_gateway) return std::nullopt;
        return lanes_.identity;
    }

    std::expected<std::shared_ptr<LinkEngine>, FileTransferError> start_engine(
        rt::mpsc::Receiver<mesh::FileTransferFrame> frames, std::shared_ptr<TransferObserver> observer,
        FileTransferTimings timings) override {
        auto send = corvat::file_transfer::session_link::session_transfer_send(engine_->network, engine_->local_key);
        // The first eight characters of the local identity serve as the engine's label; a shorter
        // identity is used whole.
        return start_relay_link_engine(std::move(send), engine_->local_identity.substr(0, 8), std::move(frames),
                                       std::move(observer), timings, clock_);
    }

    std::expected<void, ServiceError> check_live_home_session(std::string_view peer,
                                                              const HomeEndpoint& endpoint) override {
        return service::home::check_live_home_session(*engine_, peer, endpoint);
    }
    bool set_identity_member_access(std::shared_ptr<const std::set<std::string>> members) override {
        return corvat::network::set_identity_member_access(*engine_->network, engine_->local_identity,
                                                           std::move(members));
    }
    // Turns the session error into text, so callers need not know the relay's error type.
    std::expected<void, std::string> invalidate_peer_session(std::string_view peer) override {
        auto dropped = corvat::network::invalidate_peer_session(*engine_->network, engine_->local_identity, peer);
        if (!dropped) return std::unexpected(relay::session::to_string(dropped.error()));
        return {};
    }
    // The arguments are taken by value because they must live in the coroutine's frame across the
    // await. The engine is read through this object, so the caller has to keep the handle alive
    // while the task runs, as the introduction send task does with its shared pointer.
    rt::Task<std::expected<void, ServiceError>> send_circuit_only(std::string peer,
                                                                  std::vector<std::uint8_t> payload) override {
        // The peer arrives as text and the mesh wants key bytes. Text that does not decode is
        // reported as a failed delivery, before anything is sent.
        auto key = relay::crypto::decode_identity_key_bytes(peer);
        if (!key) co_return std::unexpected(mesh::delivery_failed("invalid peer identity"));
        auto send = mesh::send_circuit_only(engine_, *key, std::move(payload));
        auto sent = co_await std::move(send);
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        co_return std::expected<void, ServiceError>{};
    }

private:
    std::shared_ptr<mesh::MeshEngine> engine_;
    SharingLaneBinding lanes_;
    std::shared_ptr<rt::Clock> clock_;
};

}  // namespace

std::expected<std::shared_ptr<LinkEngine>, FileTransferError> start_relay_link_engine(
    corvat::file_transfer::lanes::LaneSend send, std::string label, rt::mpsc::Receiver<mesh::FileTransferFrame> frames,
    std::shared_ptr<TransferObserver> observer, FileTransferTimings timings, std::shared_ptr<rt::Clock> clock) {
    // The channel has a fixed number of slots, so a slow engine holds the forwarder back instead
    // of letting frames pile up here.
    auto [inbound_tx, inbound_rx] =
        rt::mpsc::channel<ctx::InboundTransferFrame>(corvat::file_transfer::session_link::kInboundTransferFrameSlots);
    // The engine starts with an empty peer set, which stays in force until set_peers replaces it.
    // Handle::current() requires that the caller is already running on the runtime.
    auto started = task::start_file_transfer_engine(std::move(send), std::move(label), std::move(inbound_rx),
                                                    std::move(observer), std::make_shared<const TransferPeerSet>(),
                                                    timings, rt::Handle::current(), std::move(clock));
    // Returning here drops the frame receiver and the inbound sender with no task left behind.
    if (!started) return std::unexpected(started.error());
    auto forwarder = rt::spawn(forward_transfer_frames(std::move(frames), std::move(inbound_tx)));
    return std::make_shared<RelayLinkEngine>(std::move(*started), std::move(forwarder));
}

std::shared_ptr<SharingMesh> mesh_sharing_handle(std::shared_ptr<mesh::MeshEngine> engine, SharingLaneBinding lanes,
                                                 std::shared_ptr<rt::Clock> clock) {
    return std::make_shared<MeshSharingHandle>(std::move(engine), std::move(lanes), std::move(clock));
}

}  // namespace korvane::mesh_vpn::sharing::link
