#include "mesh_vpn/ui/pairing/session/pairing_session.hpp"

#include <memory>
#include <utility>

#include "mesh_vpn/config/seed_relays.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/pairing/device_name.hpp"
#include "platform/logging/logger.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::ui::home_pairing {

namespace rt = platform::runtime;
namespace client = mesh_vpn::pairing::client;
using platform::logging::field;

bool is_final_event(const PairingUiEvent& event) {
    return std::holds_alternative<events::Paired>(event.kind) ||
           std::holds_alternative<events::PairingFailed>(event.kind) ||
           std::holds_alternative<events::CodeExpired>(event.kind) ||
           std::holds_alternative<events::Declined>(event.kind) ||
           std::holds_alternative<events::ConnectionCheckResult>(event.kind);
}

std::optional<PairingUiEvent> PairingUiReceiver::try_next() {
    if (auto queued = queue_.try_receive()) return std::move(*queued);
    const std::lock_guard lock(final_event_->mutex);
    return std::exchange(final_event_->event, std::nullopt);
}

std::pair<PairingUiSender, PairingUiReceiver> pairing_ui_queue() {
    auto [sender, receiver] = rt::mpsc::channel<PairingUiEvent>(kPairingUiQueueCapacity);
    auto cell = std::make_shared<FinalEventCell>();
    return {PairingUiSender{std::move(sender), cell}, PairingUiReceiver{std::move(receiver), cell}};
}

bool post_pairing_ui_event(PairingUiSender& sender, PairingUiEvent event) {
    const bool final_event = is_final_event(event);
    auto sent = sender.queue.try_send(std::move(event));
    if (sent) return true;
    if (sent.error().kind == rt::TrySendError<PairingUiEvent>::Kind::closed) return false;
    if (final_event && sender.final_event) {
        // The attempt's end must reach the dialog: it waits beside the
        // queue, in place of an older generation's end.
        const std::lock_guard lock(sender.final_event->mutex);
        sender.final_event->event = std::move(sent.error().value);
        return true;
    }
    KLOG_WARN(kSessionLogTarget, "desktop pairing UI event queue is full");
    return true;
}

namespace {

PairingUiEventKind event_of_update(client::PairingUpdate update) {
    using Update = client::PairingUpdate;
    return std::visit(
        [](auto&& value) -> PairingUiEventKind {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, Update::Comparison>) {
                return events::CompareCodes{std::move(value.comparison)};
            } else if constexpr (std::is_same_v<T, Update::ApprovalSent>) {
                return events::Registering{};
            } else if constexpr (std::is_same_v<T, Update::Paired>) {
                return events::Paired{std::move(value.host_identity), std::move(value.host_name)};
            } else if constexpr (std::is_same_v<T, Update::Declined>) {
                return events::Declined{};
            } else if constexpr (std::is_same_v<T, Update::Expired>) {
                return events::CodeExpired{};
            } else {
                return events::PairingFailed{value.reason};
            }
        },
        std::move(update.value));
}

void repaint(const std::function<void()>& hook) {
    if (hook) hook();
}

// Everything the session needs from steps 1 to 6.
struct SessionStart {
    std::string device_name;
    std::vector<std::string> seed_relays;
    std::shared_ptr<const relay::crypto::IdentityKey> identity;
};

std::expected<SessionStart, errors::ServiceError> prepare_session(const DesktopPairingInputs& inputs) {
    SessionStart start;
    start.device_name = inputs.device_name ? inputs.device_name() : mesh_vpn::pairing::default_device_name();
    auto seeds = inputs.seed_relays ? inputs.seed_relays() : config::load_seed_relays();
    if (!seeds) return std::unexpected(std::move(seeds.error()));
    start.seed_relays = std::move(*seeds);
    if (auto valid = mesh_vpn::pairing::validate_pairing_identity(inputs.invitation.host_identity); !valid)
        return std::unexpected(std::move(valid.error()));
    if (auto valid = mesh_vpn::pairing::validate_device_name(start.device_name); !valid)
        return std::unexpected(std::move(valid.error()));
    auto identity = identity::load_or_create_identity(inputs.identity_path);
    if (!identity) return std::unexpected(std::move(identity.error()));
    if (identity->text() == inputs.invitation.host_identity)
        return std::unexpected(mesh_vpn::pairing::pairing_error_from_text(kSelfPairingText));
    start.identity = std::make_shared<const relay::crypto::IdentityKey>(std::move(*identity));
    return start;
}

// The end steps, on every way out of the session.
void end_session(DesktopPairingInputs& inputs,
                 const std::optional<rt::mpsc::Sender<client::PairingDecision>>& own_decisions) {
    if (inputs.confirmation) {
        const std::lock_guard lock(inputs.confirmation->mutex);
        // Only this session's own entry: a later session's stays.
        if (own_decisions && inputs.confirmation->entry &&
            inputs.confirmation->entry->decisions.same_channel(*own_decisions)) {
            inputs.confirmation->entry.reset();
        }
    }
    (void)tasks::finish_ui_task(inputs.active_task, inputs.generation);
    repaint(inputs.repaint);
}

}  // namespace

rt::Task<void> desktop_pairing_task(DesktopPairingInputs inputs) {
    auto start = prepare_session(inputs);
    if (!start) {
        KLOG_WARN(kSessionLogTarget, "desktop pairing could not start",
                  field("error", errors::to_string(start.error())));
        (void)post_pairing_ui_event(inputs.events, {events::PairingFailed{kSecureExchangeFailed}, inputs.generation});
        repaint(inputs.repaint);
        end_session(inputs, std::nullopt);
        co_return;
    }

    const rt::CancellationToken client_token = inputs.token.child_token();
    auto [decision_sender, decision_receiver] =
        rt::mpsc::channel<client::PairingDecision>(client::kPairingQueueCapacity);
    auto [update_sender, update_receiver] = rt::mpsc::channel<client::PairingUpdate>(client::kPairingQueueCapacity);

    // The client has no event of its own for its start.
    if (!post_pairing_ui_event(inputs.events, {events::Contacting{}, inputs.generation})) {
        end_session(inputs, std::nullopt);
        co_return;
    }
    repaint(inputs.repaint);

    client::PairingClientInputs client_inputs{
        .identity = start->identity,
        .client_name = std::move(start->device_name),
        .invitation = inputs.invitation,
        .seed_relays = std::move(start->seed_relays),
        .events = std::move(update_sender),
        .decisions = std::move(decision_receiver),
        .cancellation = client_token,
    };
    PairingClientRun run = inputs.run_client ? inputs.run_client : PairingClientRun(client::run_pairing_client);
    (void)rt::spawn(run(std::move(client_inputs)));

    if (inputs.confirmation) {
        const std::lock_guard lock(inputs.confirmation->mutex);
        inputs.confirmation->entry = ConfirmationSlot::Entry{decision_sender, client_token};
    }

    for (;;) {
        auto receiving = update_receiver.receive();
        auto update = co_await std::move(receiving);
        if (!update) break;
        if (!post_pairing_ui_event(inputs.events, {event_of_update(std::move(*update)), inputs.generation})) {
            // Nobody reads the dialog's events any more.
            client_token.cancel();
            break;
        }
        repaint(inputs.repaint);
    }
    end_session(inputs, decision_sender);
}

rt::Task<void> desktop_pairing_approval_task(PairingApprovalInputs inputs) {
    auto sent = inputs.decisions.try_send(client::PairingDecision{0, inputs.pair_id, inputs.digest});
    if (!sent) {
        KLOG_WARN(kSessionLogTarget, "desktop pairing approval failed", field("error", client::kSessionBusyText));
        (void)post_pairing_ui_event(inputs.events, {events::PairingFailed{kSecureExchangeFailed}, inputs.generation});
        inputs.client_token.cancel();
        repaint(inputs.repaint);
    }
    co_return;
}

}  // namespace korvane::mesh_vpn::ui::home_pairing
