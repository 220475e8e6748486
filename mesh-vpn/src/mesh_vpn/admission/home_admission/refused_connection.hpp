// The window's notice for a Home whose host refused this device: chosen
// from the refusal's kind and detail alone (a host's own message never
// reaches the device), and, when no refusal applies, the reminder that a
// password Home has no readable saved access password.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "mesh_vpn/errors/home_refusal.hpp"

namespace korvane::mesh_vpn::admission::home_admission {

enum class HomeNoticeAction : std::uint8_t { EnterPassword = 0, RemoveHome = 1, PairAgain = 2, RetryLater = 3 };

struct HomeRefusalNotice {
    std::string title;
    std::string body;
    std::optional<std::string> hint;
    std::optional<HomeNoticeAction> action;
    friend bool operator==(const HomeRefusalNotice&, const HomeRefusalNotice&) = default;
};

enum class SavedPasswordState : std::uint8_t { None, Unreadable, Present };

// The connection state in which the status carries a refusal.
inline constexpr std::uint8_t kConnectionStateRefused = 4;

// What the notice reads of the service status and of the selected saved
// Home; the status hub and the saved connection catalog fill it.
struct HomeRefusalView {
    std::uint8_t connection_state = 0;
    // The host the status belongs to (its 32-byte identity key).
    std::array<std::uint8_t, 32> status_host{};
    std::optional<errors::HomeAdmissionRefusal> refusal;

    std::array<std::uint8_t, 32> saved_host{};
    bool password_access = false;
    SavedPasswordState saved_password = SavedPasswordState::None;
};

std::optional<HomeRefusalNotice> home_refused_connection(const HomeRefusalView& view);

}  // namespace korvane::mesh_vpn::admission::home_admission
