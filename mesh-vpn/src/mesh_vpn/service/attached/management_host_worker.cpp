#include "mesh_vpn/service/attached/management_host_worker.hpp"

#include <string>
#include <utility>

#include "mesh_vpn/mesh/mesh_send.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/select.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service {

namespace {

namespace rt = platform::runtime;
namespace mg = management;

class EngineAnswerTransport final : public mg::ManagementAnswerTransport {
public:
    explicit EngineAnswerTransport(std::shared_ptr<mesh::MeshEngine> engine) : engine_(std::move(engine)) {}

    rt::Task<std::expected<void, std::string>> send_answer(std::string peer,
                                                           std::vector<std::uint8_t> record) override {
        auto key = relay::crypto::decode_identity_key_bytes(peer);
        if (!key) co_return std::unexpected(std::string("management answer peer identity is invalid"));
        auto sending = mesh::send_to_peer(engine_, *key, std::move(record));
        auto sent = co_await std::move(sending);
        if (!sent) co_return std::unexpected(errors::to_string(sent.error()));
        co_return std::expected<void, std::string>{};
    }

private:
    std::shared_ptr<mesh::MeshEngine> engine_;
};

rt::Task<attached::WorkerResult> run_worker(mg::ManagementHostContext context,
                                            rt::mpsc::Receiver<mesh::EngineMessage> queue,
                                            std::shared_ptr<mg::ManagementAnswerTransport> transport,
                                            rt::CancellationToken token) {
    auto [requests_tx, requests_rx] = rt::mpsc::channel<mg::IncomingManagementMessage>(mesh::kManagementQueueCapacity);
    auto forwarding = forward_management_messages(std::move(queue), std::move(requests_tx));
    auto hosting = mg::run_management_host(
        mg::ManagementHostRun{std::move(context), std::move(requests_rx), std::move(transport), std::move(token)});
    // The forwarder never ends by itself, so the host's end decides.
    auto ended = co_await rt::select(std::move(hosting), std::move(forwarding));
    if (ended.index() == 0) co_return std::move(std::get<0>(ended));
    co_return attached::WorkerResult{};
}

}  // namespace

std::shared_ptr<mg::ManagementAnswerTransport> engine_answer_transport(std::shared_ptr<mesh::MeshEngine> engine) {
    return std::make_shared<EngineAnswerTransport>(std::move(engine));
}

rt::Task<void> forward_management_messages(rt::mpsc::Receiver<mesh::EngineMessage> from,
                                           rt::mpsc::Sender<mg::IncomingManagementMessage> to) {
    {
        rt::mpsc::Sender<mg::IncomingManagementMessage> sender = std::move(to);
        for (;;) {
            auto receiving = from.receive();
            std::optional<mesh::EngineMessage> message = co_await std::move(receiving);
            if (!message) break;
            auto sending =
                sender.send(mg::IncomingManagementMessage{message->sender.str(), std::move(message->payload)});
            auto sent = co_await std::move(sending);
            if (!sent) break;
        }
    }
    // The host sees its channel closed; this waits to be dropped.
    rt::CancellationToken never;
    co_await never.cancelled();
}

std::optional<attached::WorkerRun> management_host_worker(PreparedMeshService& prepared,
                                                          std::filesystem::path host_folder) {
    if (!prepared.management || !prepared.management_requests) return std::nullopt;
    ManagementRequests requests = std::move(*prepared.management_requests);
    prepared.management_requests.reset();
    mg::ManagementHostState host = std::move(*prepared.management);
    prepared.management.reset();

    auto transport = engine_answer_transport(requests.engine);
    // Moved into the one run the worker makes.
    auto parts = std::make_shared<
        std::optional<std::pair<mg::ManagementHostContext, rt::mpsc::Receiver<mesh::EngineMessage>>>>();
    mg::ManagementHostContext context{
        .host = std::move(host),
        .update_dir = std::filesystem::path(mg::updater_ipc::kStagingFolder),
        .transfer = std::nullopt,
        .last_outcome = std::nullopt,
        .sessions = mg::ManagementSessionTable{},
        .env = mg::ManagementHostEnvironment{},
    };
    context.env.reload_settings = [folder = std::move(host_folder)] { return mg::load_management_config(folder); };
    parts->emplace(std::move(context), std::move(requests.requests));
    return attached::WorkerRun([parts, transport](rt::CancellationToken token) -> attached::WorkerTask {
        if (!*parts) {
            return []() -> attached::WorkerTask {
                co_return std::unexpected(
                    errors::ServiceError{errors::ServiceError::State{"management host already ran"}});
            }();
        }
        auto [context, queue] = std::move(**parts);
        parts->reset();
        return run_worker(std::move(context), std::move(queue), transport, std::move(token));
    });
}

}  // namespace korvane::mesh_vpn::service
