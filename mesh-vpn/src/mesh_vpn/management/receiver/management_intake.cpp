// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mesh_vpn/management/receiver/management_intake.hpp"

#include "mesh_vpn/management/management_payload.hpp"
#include "mesh_vpn/management/record_fields.hpp"
#include "mesh_vpn/management/signed_record.hpp"
#include "platform/runtime/random_select.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::management {

namespace runtime = platform::runtime;
using Kind = ManagementTransportError::Kind;

namespace {

// Exactly 43 characters of unpadded URL-safe Base64 naming a curve point.
std::expected<Bytes32, ManagementTransportError> decode_identity_text(std::string_view text) {
    if (text.size() != relay::crypto::kIdentityTextLength) return refuse(Kind::InvalidIdentity);
    auto key = relay::crypto::parse_identity_public_key(text);
    if (!key || key->text() != text) return refuse(Kind::InvalidIdentity);
    return key->bytes();
}

}  // namespace

std::expected<AcceptedManagementRequest, ManagementTransportError> validate_incoming(
    const config::ManagementSettings& settings, std::string_view sender_text, std::span<const std::uint8_t> bytes) {
    auto sender = decode_identity_text(sender_text);
    if (!sender) return std::unexpected(sender.error());
    const auto entry = settings.by_transport.find(*sender);
    if (entry == settings.by_transport.end()) return refuse(Kind::UnauthorizedTransport);
    const auto& administrator = settings.administrators.at(entry->second);

    auto record = read_signed_management_record(bytes);
    if (!record) return std::unexpected(record.error());
    const auto& request = record->request;
    if (request.domain != ManagementDomain::SignedCommand) return refuse(Kind::InvalidDomain);
    if (request.host_identity != settings.host_identity) return refuse(Kind::WrongTarget);
    if (request.transport_identity != *sender || record->signer_identity != *sender)
        return refuse(Kind::UnauthorizedTransport);

    std::optional<ArtifactManifestRecord> manifest;
    if (const auto* begin = std::get_if<payload::BeginUpdate>(&request.payload)) {
        auto nested = read_signed_management_record(begin->signed_manifest);
        if (!nested) return std::unexpected(nested.error());
        auto checked = check_signed_manifest(*nested, settings.host_identity, *sender);
        if (!checked) return std::unexpected(checked.error());
        if (nested->signer_identity != administrator.signing_identity) return refuse(Kind::UnauthorizedSigner);
        manifest = std::move(*checked);
    }
    return AcceptedManagementRequest{std::move(*record), *sender, administrator, std::move(manifest)};
}

namespace {

ManagementEvent event_of(IncomingManagementMessage message, const config::ManagementSettings& settings) {
    auto accepted = validate_incoming(settings, message.sender, message.record);
    if (!accepted) return management_event::Rejected{std::move(message.sender), std::move(accepted.error())};
    return management_event::Accepted{std::move(*accepted)};
}

runtime::Task<ManagementEvent> receive_management_message(runtime::mpsc::Receiver<IncomingManagementMessage>& incoming,
                                                          const config::ManagementSettings& settings) {
    auto message = co_await incoming.receive();
    if (!message) co_return management_event::ChannelClosed{};
    co_return event_of(std::move(*message), settings);
}

runtime::Task<ManagementEvent> wait_shutdown(const runtime::CancellationToken& shutdown) {
    co_await shutdown.cancelled();
    co_return management_event::Shutdown{};
}

// Nothing when the wait was cancelled by the select.
runtime::Task<std::optional<ManagementEvent>> wait_deadline(runtime::Clock& clock, runtime::Instant at) {
    const bool reached = co_await clock.alarm_until(at);
    if (!reached) co_return std::nullopt;
    co_return ManagementEvent{management_event::DeadlineElapsed{}};
}

// The sources that are ready now, looked at from a random one and round:
// a message that is already waiting completes its receive at once, while a
// token or clock that has fired only wakes its waiter later, so without
// this look a busy channel would always win.
std::optional<ManagementEvent> ready_management_event(ManagementEventSources& sources) {
    const std::size_t first = runtime::detail::random_select_start(3);
    for (std::size_t k = 0; k < 3; ++k) {
        switch ((first + k) % 3) {
            case 0:
                if (sources.shutdown.is_cancelled()) return management_event::Shutdown{};
                break;
            case 1:
                if (sources.transfer_deadline && sources.clock.now() >= *sources.transfer_deadline)
                    return management_event::DeadlineElapsed{};
                break;
            default: {
                auto message = sources.incoming.try_receive();
                if (message) return event_of(std::move(*message), sources.settings);
                if (message.error() == runtime::TryRecvError::closed) return management_event::ChannelClosed{};
            }
        }
    }
    return std::nullopt;
}

}  // namespace

runtime::Task<ManagementEvent> next_management_event(ManagementEventSources sources) {
    if (auto ready = ready_management_event(sources)) co_return std::move(*ready);
    auto shutdown = wait_shutdown(sources.shutdown);
    auto message = receive_management_message(sources.incoming, sources.settings);
    if (!sources.transfer_deadline) {
        auto woke = co_await runtime::random_select(std::move(shutdown), std::move(message));
        co_return std::visit([](auto& event) -> ManagementEvent { return std::move(event); }, woke);
    }
    auto deadline = wait_deadline(sources.clock, *sources.transfer_deadline);
    auto woke = co_await runtime::random_select(std::move(shutdown), std::move(deadline), std::move(message));
    if (woke.index() == 1) {
        auto& elapsed = std::get<1>(woke);
        if (!elapsed) runtime::detail::throw_cancelled();
        co_return std::move(*elapsed);
    }
    if (woke.index() == 0) co_return std::move(std::get<0>(woke));
    co_return std::move(std::get<2>(woke));
}

}  // namespace korvane::mesh_vpn::management
