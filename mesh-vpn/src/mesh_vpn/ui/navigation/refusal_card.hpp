// The small cards of the main window that share the card frame: the Home
// refusal card in the header's recovery area, which explains why the
// current Home refused this device and offers one way out, and the "Reduce
// motion" preference card of the Settings tab.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mesh_vpn/telemetry/status_hub.hpp"
#include "mesh_vpn/ui/connections/storage/saved_home.hpp"
#include "mesh_vpn/ui/theme/palette.hpp"
#include "mesh_vpn/ui/widgets/widget_registry.hpp"
#include "mesh_vpn/ui/widgets/window_actions.hpp"

namespace korvane::mesh_vpn::ui::navigation {

struct HomeRefusalExplanation {
    std::string home_id;
    std::string headline;
    std::string body;
    std::optional<std::string> detail;
    std::optional<window::HomeCardKind> action;
    friend bool operator==(const HomeRefusalExplanation&, const HomeRefusalExplanation&) = default;
};

// The refusal explanation for the current Home: the status counts as the
// Home's own only when the connection the window started last was this
// Home's (`connecting_home_id`); a password Home without a readable saved
// password is explained while the window is idle.
std::optional<HomeRefusalExplanation> home_refusal_for(const connections::SavedHome& current,
                                                       const telemetry::StatusSnapshot& snapshot,
                                                       const std::optional<std::string>& connecting_home_id);

// "Enter access password", "Remove this home", "Add this home again",
// "Connect again".
std::string_view refusal_action_label(window::HomeCardKind kind);

// Headline in `danger`, body in `text`, the detail in `text_muted`, and the
// action's secondary button, enabled only while `enabled`. The action with
// the Home id when its button was clicked.
std::optional<window::CardAction> home_refusal_card(window::WidgetRegistry& widgets,
                                                    const HomeRefusalExplanation& explanation,
                                                    const theme::Palette& palette, bool enabled);

inline constexpr std::string_view kReduceMotionLabel = "Reduce motion";
inline constexpr std::string_view kReduceMotionHint = "Keep connection visuals still.";

void reduce_motion_card(window::WidgetRegistry& widgets, bool& reduce_motion, const theme::Palette& palette);

}  // namespace korvane::mesh_vpn::ui::navigation
