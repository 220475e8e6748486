/*
 * Draws the connection card anew each frame from CardInputs and returns the action a click chose,
 * if there is one. The phase, relay count and flags pass through small rule functions that pick
 * texts, button look and progress, and the drawing functions use the results. The ring is
 * published first, then refreshed and painted, then covered by the button, with the progress
 * circle on top. Between frames the progress animation lives in ImGui's state storage, while the
 * ring keeps its own state in the RelayRing passed in.
 */
#include "mesh_vpn/ui/relay_status/connection_card.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "mesh_vpn/ui/theme/fonts.hpp"
#include "mesh_vpn/ui/widgets/view_widgets.hpp"

namespace korvane::mesh_vpn::ui::relay_status {

namespace {

constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kTurn = 2 * kPi;
constexpr float kIconBox = 52;
constexpr float kProgressRadius = 0.47F;
constexpr float kProgressStroke = 3;
// In radians, 0.08 of a full turn.
constexpr float kSpinnerSweep = 0.50265F;
constexpr int kArcPoints = 64;

using theme::Color32;
using theme::straight_alpha;

// Every channel, alpha included, scaled by `factor`.
Color32 scaled(Color32 colour, float factor) {
    Color32 out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const auto value = static_cast<float>((colour >> shift) & 0xFFU);
        out |= static_cast<Color32>(std::lround(std::clamp(value * factor, 0.0F, 255.0F))) << shift;
    }
    return out;
}

void muted_note(const CardInputs& in, std::string_view text) {
    ImGui::PushStyleColor(ImGuiCol_Text, straight_alpha(in.palette.text_muted));
    // Position 0 wraps at the right edge of the window's content area.
    ImGui::PushTextWrapPos(0.0F);
    // Passing the end pointer lets the view lack a terminating zero, and the text is not read as a
    // format string.
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    in.widgets.record_last_item("text", text);
}

void arc(ImDrawList& painter, ImVec2 centre, float radius, float start, float sweep, Color32 colour) {
    // Angles run clockwise from the right, because y grows downwards. PathStroke draws the path
    // open and clears it, so arcs do not join up.
    painter.PathArcTo(centre, radius, start, start + sweep, kArcPoints);
    painter.PathStroke(straight_alpha(colour), 0, kProgressStroke);
}

// An animated value kept in the UI library's storage under `salt`, its
// start in seconds after the ring's creation.
float stored_animation(const char* salt, float target, const CardInputs& in, double duration) {
    ImGuiStorage& storage = *ImGui::GetStateStorage();
    ImGui::PushID(salt);
    const ImGuiID set = ImGui::GetID("set");
    const ImGuiID from = ImGui::GetID("from");
    const ImGuiID to = ImGui::GetID("to");
    const ImGuiID started = ImGui::GetID("started");
    ImGui::PopID();
    AnimatedValue value;
    value.set = storage.GetBool(set, false);
    value.from = storage.GetFloat(from, 0);
    value.target = storage.GetFloat(to, 0);
    // ImGui's storage holds floats but no doubles. Keeping the start relative to the ring's
    // creation keeps the number small, so a large clock value does not eat up the fraction of a
    // second the animation needs.
    value.started = in.ring.created_at + storage.GetFloat(started, 0);
    const float shown = animate_value(value, target, in.now, duration);
    storage.SetBool(set, value.set);
    storage.SetFloat(from, value.from);
    storage.SetFloat(to, value.target);
    storage.SetFloat(started, static_cast<float>(value.started - in.ring.created_at));
    return shown;
}

// The progress circle, the track and the spinner round the button's square.
void progress_circle(const CardInputs& in, ImVec2 min, float width) {
    const ProgressTarget target = progress_target(in.phase, in.relay_count);
    const bool motion = !in.reduce_motion && in.animations_allowed;
    // Idle and failed phases get duration 0, so the circle vanishes at once instead of fading out.
    const double duration = motion && in.phase >= 1 && in.phase <= 3 ? kProgressSeconds : 0;
    // Both animations are advanced before the early returns below, so their stored state keeps up
    // with the phase even while the circle is hidden or scrolled away.
    const float progress = stored_animation("connection_progress", target.progress, in, duration);
    const float visibility =
        stored_animation("connection_progress_visibility", target.visible ? 1.0F : 0.0F, in, duration);
    if (visibility < 1 && visibility > 0 && duration > 0 && in.repaint_after) in.repaint_after(kRingRepaint);
    // Also starts the fade-in. On the first frame after idle, visibility is still exactly 0 and
    // the test above asks for nothing, but progress is 0 against a target of 1/3, which requests
    // the next frame.
    if (progress != target.progress && duration > 0 && in.repaint_after) in.repaint_after(kRingRepaint);
    if (visibility <= 0 || width <= 0) return;
    const ImVec2 max(min.x + width, min.y + width);
    if (!ImGui::IsRectVisible(min, max)) return;
    ImDrawList& painter = *ImGui::GetWindowDrawList();
    const ImVec2 centre(min.x + width / 2, min.y + width / 2);
    const float radius = kProgressRadius * width;
    painter.AddCircle(centre, radius, straight_alpha(scaled(in.palette.border, 0.35F * visibility)), kArcPoints,
                      kProgressStroke);
    // A full circle is drawn as a closed shape, as an open arc would leave a seam where its ends
    // meet at the top.
    if (progress >= 1) {
        painter.AddCircle(centre, radius, straight_alpha(scaled(in.palette.accent, visibility)), kArcPoints,
                          kProgressStroke);
    } else if (progress > 0) {
        // -kPi / 2 is twelve o'clock, so a progress of 1/3 reaches clockwise to four o'clock.
        arc(painter, centre, radius, -kPi / 2, progress * kTurn, scaled(in.palette.accent, visibility));
    }
    if (target.changing && motion) {
        const double turns = (in.now - in.ring.created_at) / kSpinnerTurnSeconds;
        // The whole turns are dropped while still in double, so the angle stays smooth however
        // long the ring has existed. At 4.5 s, turns is 2.5 and the spinner starts half a turn
        // from the top, at six o'clock.
        const float start = -kPi / 2 + kTurn * static_cast<float>(turns - std::floor(turns));
        arc(painter, centre, radius, start, kSpinnerSweep, scaled(in.palette.text, visibility));
        if (in.repaint_after) in.repaint_after(kRingRepaint);
    }
}

// The ring inside `min` … `min + side`; false when it could not be shown
// (the card then shows the failure's notice box).
bool paint_ring(const CardInputs& in, ImVec2 min, float side) {
    relay_ring::RelayRing& ring = in.ring;
    // Must come before the animation and mesh steps, which work on the refreshed ring. On failure
    // the caller skips the hover test but still draws the button.
    if (auto refreshed = relay_ring::refresh_relay_ring(ring, in.now); !refreshed) {
        widgets::notice_box(in.widgets, refreshed.error(), in.palette);
        return false;
    }
    // The card's area takes input unless an enclosing scope disabled it.
    const bool area_enabled = (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
    const relay_ring::RingAnimation animation =
        relay_ring::relay_ring_animation(ring, in.now, in.animations_allowed, area_enabled);
    const connection::RingRect rect{min.x, min.y, min.x + side, min.y + side};
    const bool animating = relay_ring::update_ring_mesh(ring, rect, in.now, animation);
    if (ring.mesh) relay_ring::paint_mesh(*ImGui::GetWindowDrawList(), *ring.mesh);
    if (animating && in.repaint_after) in.repaint_after(kRingRepaint);
    in.widgets.record({"ring", ring.summary, {min.x, min.y, side, side}, true, ""});
    return true;
}

// The relay under the pointer, for the ring's tooltip.
std::optional<std::size_t> hovered_relay(const CardInputs& in, ImVec2 min, float side) {
    if (!ImGui::IsMouseHoveringRect(min, ImVec2(min.x + side, min.y + side))) return std::nullopt;
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    const float dx = mouse.x - (min.x + side / 2);
    const float dy = mouse.y - (min.y + side / 2);
    // atan2 measures from the right; adding a quarter turn puts 0 at the top, growing clockwise.
    // Straight up gives 0 and right gives kPi / 2, while the upper left quarter comes out
    // negative, down to -kPi / 2, and is passed on that way.
    return relay_ring::ring_slot_at(std::atan2(dy, dx) + kPi / 2, std::hypot(dx, dy), side, in.ring.relays.size());
}

}  // namespace

std::uint8_t home_connection_mode(const connections::SavedHome& home) {
    // Tested first, since the next line dereferences home_client.
    if (!home.home_client) return 2;
    return home.home_client->requested_mode == home::HomeConnectionMode::home_internet ? 1 : 0;
}

// The views point at string literals, so they stay valid after the call. Values other than 0 and 1
// get the standard VPN texts.
ModeTexts mode_texts(std::uint8_t mode) {
    switch (mode) {
        case 0: return {"Connect to home", "Connected to home"};
        case 1: return {"Use home internet", "Using home internet"};
        default: return {"Standard VPN", "Connected via Standard VPN"};
    }
}

std::string connection_status_text(std::uint8_t phase, std::uint64_t relay_count, std::string_view action_text,
                                   std::string_view connected_text) {
    // " · " with U+00B7 MIDDLE DOT.
    const auto with_action = [&](std::string_view lead) { return fmt::format("{} \u00B7 {}", lead, action_text); };
    // Phase 2 without relays reads as a lost link: with the action "Use home internet" it gives
    // "Reconnecting · Use home internet". Phase 4 and above share the last text.
    switch (phase) {
        case 0: return with_action("Ready to connect");
        case 1: return with_action("Connecting");
        case 2: return relay_count > 0 ? std::string(connected_text) : with_action("Reconnecting");
        case 3: return with_action("Disconnecting");
        default: return "The connection stopped";
    }
}

ConnectButtonLook connect_button_look(const ConnectButtonInput& in) {
    using widgets::IconKind;
    ConnectButtonLook look;
    // A running connection outranks a missing Home: while busy, the button still offers to
    // disconnect rather than to add a Home.
    const bool add_home = !in.busy && !in.has_home;
    if (in.phase == 3) {
        look.enabled = false;
    } else if (add_home) {
        look.enabled = !in.pairing_running && !in.approved_pending;
    } else {
        // A pending approval blocks starting a connection but not ending one, whereas running
        // pairing blocks both.
        look.enabled = !in.pairing_running && (in.busy || !in.approved_pending);
    }
    // Set even when the button is disabled; draw_connect_button then reports no click, so the
    // action goes unused.
    look.action = add_home ? window::CardAction{window::AddHome{}} : window::CardAction{window::ConnectOrDisconnect{}};
    if (in.phase == 1 && in.busy) {
        look.tooltip = "Cancel connection";
    } else if (in.phase == 3) {
        look.tooltip = "Disconnecting";
    } else if (in.busy) {
        look.tooltip = "Disconnect";
    } else {
        look.tooltip = in.has_home ? "Connect" : "Add a home";
    }
    // Phase 4 without a Home and not busy shows the house, in step with the "Add a home" tooltip
    // and the AddHome action. The warning sign needs a Home.
    switch (in.phase) {
        case 1: look.icon = IconKind::Cross; break;
        case 2: look.icon = in.relay_count > 0 ? IconKind::PowerCheck : IconKind::PowerOpen; break;
        case 4: look.icon = in.has_home ? IconKind::Warning : (in.busy ? IconKind::Power : IconKind::House); break;
        default: look.icon = in.has_home || in.busy ? IconKind::Power : IconKind::House; break;
    }
    return look;
}

ProgressTarget progress_target(std::uint8_t phase, std::uint64_t relay_count) {
    const bool full = phase == 2 && relay_count > 0;
    const bool changing = phase == 1 || phase == 3 || (phase == 2 && relay_count == 0);
    ProgressTarget target;
    target.changing = changing;
    target.visible = full || changing;
    if (full) {
        target.progress = 1;
    } else if (phase == 1 || phase == 2) {
        // Phase 2 gets here only without relays, so 2/3 belongs to phase 1 with relays. Phase 3
        // keeps progress 0 but stays visible, so the arc runs back to empty while the spinner
        // turns.
        target.progress = relay_count > 0 ? 2.0F / 3.0F : 1.0F / 3.0F;
    }
    return target;
}

float animate_value(AnimatedValue& value, float target, double now, double duration) {
    const auto current = [&] {
        if (!value.set) return target;
        if (duration <= 0) return value.target;
        const double t = std::clamp((now - value.started) / duration, 0.0, 1.0);
        return value.from + (value.target - value.from) * static_cast<float>(t);
    };
    if (!value.set || target != value.target) {
        // The value shown now becomes the new start, so a change midway does not jump. Moving from
        // 0 to 1 over 0.65 s and turned back after 0.325 s, it leaves from 0.5 and takes a full
        // 0.65 s again. current() reads the old target and start time, so it must run before both
        // are replaced.
        value.from = value.set ? current() : target;
        value.target = target;
        value.started = now;
        value.set = true;
    }
    if (duration <= 0) {
        // Marks the move as finished. Otherwise a later call with a positive duration and the same
        // target could show the old start again.
        value.from = target;
        return target;
    }
    return current();
}

bool draw_connect_button(widgets::WidgetRegistry& registry, const theme::Palette& palette,
                         const ConnectButtonLook& look, bool busy, float size, std::string_view hover_text) {
    ImGui::BeginDisabled(!look.enabled);
    // Read before the button is placed, as placing it moves the cursor on.
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton("##connect", ImVec2(size, size));
    // Without the flag a disabled item never counts as hovered, and its tooltip would not appear.
    const bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
    const bool held = ImGui::IsItemActive();
    const bool focused = ImGui::IsItemFocused();
    registry.record_last_item("button", look.tooltip, look.enabled);
    ImDrawList& painter = *ImGui::GetWindowDrawList();
    const ImVec2 centre(min.x + size / 2, min.y + size / 2);
    // The whole square takes clicks, but the drawn circle stops at 64. A size of 200 gives radius
    // 32 and an icon box of 52; a size of 40 gives radius 20 and a box of 40.
    const float radius = std::min(size, kConnectButtonSize) / 2;
    const Color32 fill = look.enabled && held ? palette.accent_tint
                                              : (look.enabled && hovered ? palette.accent_wash : palette.surface_muted);
    painter.AddCircleFilled(centre, radius, straight_alpha(fill), 48);
    if (focused) painter.AddCircle(centre, radius, straight_alpha(palette.accent), 48, 1);
    const Color32 icon = !look.enabled ? palette.text_muted : (busy ? palette.accent_strong : palette.text);
    const float box = std::min(kIconBox, 2 * radius);
    widgets::paint_icon(painter, ImVec2(centre.x - box / 2, centre.y - box / 2),
                        ImVec2(centre.x + box / 2, centre.y + box / 2), look.icon, straight_alpha(icon));
    // Ends before the tooltip, so that its text is not dimmed along with a disabled button.
    ImGui::EndDisabled();
    // Shown on a disabled button too ("Disconnecting").
    if (hovered) {
        const std::string_view text = hover_text.empty() ? look.tooltip : hover_text;
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + widgets::kTooltipWidth);
        ImGui::TextUnformatted(text.data(), text.data() + text.size());
        ImGui::PopTextWrapPos();
        registry.record_last_item("tooltip", text);
        ImGui::EndTooltip();
    }
    return clicked && look.enabled;
}

std::optional<window::CardAction> draw_connection_card(const CardInputs& in) {
    std::optional<window::CardAction> chosen;
    const bool has_home = in.home != nullptr;
    // Without a Home, mode 0 is a mere filler: the texts are used only in the block below.
    const ModeTexts texts = mode_texts(has_home ? home_connection_mode(*in.home) : 0);
    // 1. The Home's name, its status line on hover.
    if (has_home) {
        ImGui::PushFont(theme::font_or_current(theme::fonts().button));
        ImGui::PushStyleColor(ImGuiCol_Text, straight_alpha(in.palette.text));
        ImGui::TextUnformatted(in.home->name.c_str());
        ImGui::PopStyleColor();
        ImGui::PopFont();
        const std::string status = connection_status_text(in.phase, in.relay_count, texts.action, texts.connected);
        // Popping the colour and font adds no item, so the name is still the last item for this
        // record and for the hover test.
        in.widgets.record_last_item("text", in.home->name, true, status);
        if (ImGui::IsItemHovered()) widgets::hover_tooltip(in.widgets, status);
    }
    // 2.
    ImGui::Dummy(ImVec2(0, 8));
    const ConnectButtonLook look =
        connect_button_look({in.phase, in.relay_count, in.busy, has_home, in.pairing_running, in.approved_pending});
    // 3. Publish the ring.
    if (auto published = relay_ring::sync_relay_ring(in.ring, in.phase, in.relay_count, in.palette, in.reduce_motion);
        !published) {
        widgets::notice_box(in.widgets, published.error(), in.palette);
        // With no published ring there is no square to fill, so the button falls back to its own
        // size and the progress circle is left out.
        if (draw_connect_button(in.widgets, in.palette, look, in.busy, kConnectButtonSize)) chosen = look.action;
    } else {
        // 4. The ring's square.
        const float side = std::min(std::max(ImGui::GetContentRegionAvail().x, 0.0F), relay_ring::kRingSide);
        const ImVec2 min = ImGui::GetCursorScreenPos();
        // A ring scrolled out of view skips its refresh and mesh work, while the button below
        // still takes up its space and keeps the layout steady.
        const bool on_screen = side > 0 && ImGui::IsRectVisible(min, ImVec2(min.x + side, min.y + side));
        // 5. The ring, and the relay under the pointer.
        std::optional<std::size_t> relay_under_pointer;
        if (on_screen && paint_ring(in, min, side)) relay_under_pointer = hovered_relay(in, min, side);
        // 6. The button covers the ring's square.
        ImGui::SetCursorScreenPos(min);
        // InvisibleButton does not accept a zero size, so a card with no width left uses the
        // button's own size.
        const float button = side > 0 ? side : kConnectButtonSize;
        const std::string_view relay_text =
            relay_under_pointer ? relay_ring::relay_state_name(in.ring.relays[*relay_under_pointer].state) : "";
        // An empty relay_text makes the button show its own tooltip. A relay's state appears only
        // while the button itself is hovered, as it covers the ring.
        if (draw_connect_button(in.widgets, in.palette, look, in.busy, button, relay_text)) chosen = look.action;
        // 7.
        progress_circle(in, min, button);
    }
    // 8. The notes.
    if (in.routes_suspended && in.phase == 2) muted_note(in, kHomeNetworkNote);
    if (in.pairing_running) muted_note(in, kFinishPairingNote);
    return chosen;
}

}  // namespace korvane::mesh_vpn::ui::relay_status
