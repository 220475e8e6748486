#include "mesh_vpn/pairing/activity_log/pairing_activity_log.hpp"

#include <limits>

#include "mesh_vpn/identity/identity_file.hpp"
#include "platform/logging/logger.hpp"

namespace korvane::mesh_vpn::pairing::activity_log {

namespace logging = platform::logging;

PairingActivityAdmission admit_pairing_activity_line(PairingActivityWindow& window, Instant now) {
    PairingActivityAdmission admission;
    const auto elapsed = now > window.window_start
                             ? std::chrono::duration_cast<std::chrono::seconds>(now - window.window_start)
                             : std::chrono::seconds{0};
    if (elapsed < kPairingActivityWindow) {
        if (window.count >= kPairingActivityLinesPerWindow) {
            if (window.suppressed < std::numeric_limits<std::uint32_t>::max()) ++window.suppressed;
            return admission;
        }
    } else {
        if (window.suppressed > 0) admission.ended_window_suppressed = window.suppressed;
        window = PairingActivityWindow{now, 0, 0};
    }
    ++window.count;
    admission.allowed = true;
    return admission;
}

PairingActivityLog::PairingActivityLog(std::shared_ptr<platform::runtime::Clock> clock)
    : clock_(std::move(clock)), window_{clock_->now(), 0, 0} {}

namespace {

void emit_line(const std::string& client, const PairingActivityLine& line) {
    using logging::field;
    constexpr auto target = kPairingActivityLogTarget;
    constexpr auto info = logging::Level::info;
    std::visit(
        [&](const auto& kind) {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, PairingActivityLine::Arrived>) {
                logging::log(target, info, "Home pairing request arrived", field("client", client));
            } else if constexpr (std::is_same_v<K, PairingActivityLine::Dropped>) {
                logging::log(target, info, "Home pairing request dropped", field("client", client),
                             field("reason", kind.reason));
            } else if constexpr (std::is_same_v<K, PairingActivityLine::Answered>) {
                logging::log(target, info, "Home pairing request answered", field("client", client),
                             field("request", kind.request), field("answer", kind.answer));
            } else if constexpr (std::is_same_v<K, PairingActivityLine::Refused>) {
                logging::log(target, info, "Home pairing request refused", field("client", client),
                             field("error", errors::to_string(kind.error)));
            } else {
                logging::log(target, info, "Home pairing answer could not be sent", field("client", client),
                             field("error", errors::to_string(kind.error)));
            }
        },
        line.value);
}

}  // namespace

void PairingActivityLog::write(std::string_view sender, const PairingActivityLine& line) {
    const std::string client = identity::shorten_display_text(sender);
    PairingActivityAdmission admission;
    {
        std::lock_guard lock(mutex_);
        admission = admit_pairing_activity_line(window_, clock_->now());
    }
    if (admission.ended_window_suppressed)
        logging::log(kPairingActivityLogTarget, logging::Level::info, "Home pairing activity lines were suppressed",
                     logging::field("suppressed", *admission.ended_window_suppressed),
                     logging::field("window_seconds", kPairingActivityWindow.count()));
    if (admission.allowed)
        emit_line(client, line);
    else
        logging::log(kPairingActivityLogTarget, logging::Level::debug, "Home pairing activity line suppressed",
                     logging::field("client", client));
}

}  // namespace korvane::mesh_vpn::pairing::activity_log
