/*
 * Decides whether a saved Home has a refusal to explain, and draws that explanation as a card.
 * home_refusal_for gathers the Home and the latest status into one view, lets
 * home_refused_connection judge it, and translates the result into window types. home_refusal_card
 * then draws that value and returns a click as an action for the caller to carry out. Neither step
 * keeps state between frames, so the explanation can be rebuilt and compared at will.
 */
#include "mesh_vpn/ui/navigation/refusal_card.hpp"

#include <imgui.h>

#include "mesh_vpn/admission/home_admission/refused_connection.hpp"
#include "mesh_vpn/ui/widgets/view_widgets.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::ui::navigation {

namespace {

namespace refusal = admission::home_admission;
using window::HomeCardKind;

// The switch has no default, so a compiler can warn when an enumerator is added without a case.
// The return after it covers values outside the enumeration.
HomeCardKind card_kind(refusal::HomeNoticeAction action) {
    switch (action) {
        case refusal::HomeNoticeAction::EnterPassword: return HomeCardKind::EnterPassword;
        case refusal::HomeNoticeAction::RemoveHome: return HomeCardKind::RequestRemoveHome;
        case refusal::HomeNoticeAction::PairAgain: return HomeCardKind::AddHomeFor;
        case refusal::HomeNoticeAction::RetryLater: return HomeCardKind::Connect;
    }
    return HomeCardKind::Connect;
}

// Present and Unreadable each match one alternative of the password variant; whatever else it
// holds counts as None.
refusal::SavedPasswordState saved_password_state(const connections::SavedHome& home) {
    if (std::holds_alternative<connections::PasswordSaved>(home.access_password))
        return refusal::SavedPasswordState::Present;
    if (std::holds_alternative<connections::PasswordUnreadable>(home.access_password))
        return refusal::SavedPasswordState::Unreadable;
    return refusal::SavedPasswordState::None;
}

// Takes text by pointer range, so the view needs no terminating zero and a '%' in a message is
// drawn as it stands. Wrap position 0 breaks lines at the right edge of the content area. Both
// pushes must be popped here, or they leak into later widgets.
void coloured_text(std::string_view text, theme::Color32 colour) {
    ImGui::PushStyleColor(ImGuiCol_Text, theme::straight_alpha(colour));
    ImGui::PushTextWrapPos(0.0F);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
}

}  // namespace

std::optional<HomeRefusalExplanation> home_refusal_for(const connections::SavedHome& current,
                                                       const telemetry::StatusSnapshot& snapshot,
                                                       const std::optional<std::string>& connecting_home_id) {
    refusal::HomeRefusalView view;
    view.connection_state = snapshot.phase;
    view.refusal = snapshot.refusal;
    // When the stored identity does not decode, saved_host keeps its default value, and the copy
    // below still makes both hosts start out equal.
    if (auto host = relay::crypto::decode_identity_key_bytes(current.host_identity)) view.saved_host = *host;
    // The status is this Home's only when its connection was the last one
    // started; otherwise the hosts differ and no refusal is read from it.
    view.status_host = view.saved_host;
    // A byte never equals its complement (0x00 becomes 0xFF), so flipping one byte is enough to
    // make the hosts differ. An empty connecting_home_id also compares unequal to the id and takes
    // this path.
    if (connecting_home_id != current.id) view.status_host[0] = static_cast<std::uint8_t>(~view.status_host[0]);
    view.password_access = connections::has_password_access(current);
    view.saved_password = saved_password_state(current);
    auto notice = refusal::home_refused_connection(view);
    if (!notice) return std::nullopt;
    HomeRefusalExplanation explanation{current.id, std::move(notice->title), std::move(notice->body),
                                       std::move(notice->hint), std::nullopt};
    // Without an action in the notice the field stays empty, and the card shows no button.
    if (notice->action) explanation.action = card_kind(*notice->action);
    return explanation;
}

std::string_view refusal_action_label(HomeCardKind kind) {
    switch (kind) {
        case HomeCardKind::EnterPassword: return "Enter access password";
        case HomeCardKind::RequestRemoveHome: return "Remove this home";
        case HomeCardKind::AddHomeFor: return "Add this home again";
        case HomeCardKind::Connect: return "Connect again";
    }
    return "Connect again";
}

std::optional<window::CardAction> home_refusal_card(window::WidgetRegistry& widgets,
                                                    const HomeRefusalExplanation& explanation,
                                                    const theme::Palette& palette, bool enabled) {
    std::optional<window::CardAction> chosen;
    // The ID scope keeps this card's button apart from one with the same label elsewhere in the
    // window.
    ImGui::PushID("home-refusal");
    widgets::card(widgets, palette, [&] {
        coloured_text(explanation.headline, palette.danger);
        // Each record call must directly follow its text, because it refers to the last item
        // drawn; another widget in between would be recorded instead.
        widgets.record_last_item("text", "Refusal headline", true, explanation.headline);
        coloured_text(explanation.body, palette.text);
        widgets.record_last_item("text", "Refusal body", true, explanation.body);
        if (explanation.detail) {
            coloured_text(*explanation.detail, palette.text_muted);
            widgets.record_last_item("text", "Refusal detail", true, *explanation.detail);
        }
        if (explanation.action) {
            // BeginDisabled and EndDisabled stay outside the click test, so they pair up whether
            // or not the button was pressed.
            ImGui::BeginDisabled(!enabled);
            if (widgets::action_button(widgets, refusal_action_label(*explanation.action),
                                       widgets::secondary_button(palette)))
                chosen = window::HomeCardAction{*explanation.action, explanation.home_id};
            ImGui::EndDisabled();
        }
    });
    ImGui::PopID();
    return chosen;
}

void reduce_motion_card(window::WidgetRegistry& widgets, bool& reduce_motion, const theme::Palette& palette) {
    ImGui::PushID("reduce-motion");
    widgets::card(widgets, palette, [&] {
        ImGui::Checkbox(kReduceMotionLabel.data(), &reduce_motion);
        // Recorded after the checkbox has run, so a click in this frame already shows as the new
        // "on" or "off".
        widgets.record_last_item("checkbox", kReduceMotionLabel, true, reduce_motion ? "on" : "off");
        coloured_text(kReduceMotionHint, palette.text_muted);
    });
    ImGui::PopID();
}

}  // namespace korvane::mesh_vpn::ui::navigation
