/*
 * Lays out the window's main screen as three stacked panels: a header sized by its content, a tab
 * bar fixed to the bottom, and a central panel that fills the space between them. The draw
 * functions share DesktopApp as their state, and the central panel finds its top from the header's
 * ImGui window. Views return the action the user chose, and it is carried out once the view has
 * been drawn, mostly followed by a request for another frame because input alone may not bring
 * one. The central panel handles the Home dialogs first, then applies the tab fade, then draws the
 * selected tab.
 */
#include "mesh_vpn/ui/navigation/navigation.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "mesh_vpn/ui/connections/home_settings.hpp"
#include "mesh_vpn/ui/connections/quick_select.hpp"
#include "mesh_vpn/ui/control/vpn_control.hpp"
#include "mesh_vpn/ui/identities/identities_card.hpp"
#include "mesh_vpn/ui/navigation/refusal_card.hpp"
#include "mesh_vpn/ui/onboarding/link_opener.hpp"
#include "mesh_vpn/ui/onboarding/onboarding_banner.hpp"
#include "mesh_vpn/ui/relay_status/connection_card.hpp"
#include "mesh_vpn/ui/theme/fonts.hpp"
#include "mesh_vpn/ui/usage/traffic_panel.hpp"
#include "mesh_vpn/ui/widgets/icons.hpp"
#include "mesh_vpn/ui/widgets/modal.hpp"
#include "mesh_vpn/ui/widgets/view_widgets.hpp"

namespace korvane::mesh_vpn::ui::navigation {

namespace {

using theme::straight_alpha;
using window::DesktopApp;
using window::WidgetRegistry;
using window::WindowContext;

// The panels have fixed places, so they are kept out of ImGui's saved settings and cannot be
// dragged. Focusing one must not raise it either, or the stacking would change with a click.
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
// Used both to place the tab bar and to shorten the central panel; the two panels meet without
// overlap because they share this value.
constexpr float kNavigationHeight = kTabCellHeight + 2 * kPanelMargin;
constexpr float kSpace = 16;

// A panel: its frame filled with the background, 16 of margin, no border.
struct Panel {
    // The constructor opens the window and the destructor closes it, so a panel lasts as long as
    // its scope. With auto_height the constraint pins the width, its minimum and maximum being
    // equal, and leaves the height to the content; size.y is then ignored.
    Panel(const char* id, ImVec2 pos, ImVec2 size, const theme::Palette& palette, bool auto_height) {
        ImGui::SetNextWindowPos(pos);
        if (auto_height) {
            ImGui::SetNextWindowSizeConstraints(ImVec2(size.x, 0), ImVec2(size.x, FLT_MAX));
        } else {
            ImGui::SetNextWindowSize(size);
        }
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kPanelMargin, kPanelMargin));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
        ImGui::PushStyleColor(ImGuiCol_WindowBg, straight_alpha(palette.background));
        ImGui::Begin(id, nullptr, kPanelFlags | (auto_height ? ImGuiWindowFlags_AlwaysAutoResize : 0));
    }
    ~Panel() {
        // ImGui wants End for each Begin, whatever Begin returned, so its result is not looked at.
        // The count of 3 must match the style variables pushed in the constructor.
        ImGui::End();
        ImGui::PopStyleColor();
        ImGui::PopStyleVar(3);
    }
    // A copy would run the destructor twice for a single Begin and unbalance ImGui's stacks.
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;
};

void repaint_soon(const WindowContext& context) {
    if (context.repaint_after) context.repaint_after(std::chrono::milliseconds(0));
}

// Gives 0 until the header window exists. The size belongs to ImGui's window, so the central panel
// follows changes in the header without any height being stored in the app.
float header_height() {
    const ImGuiWindow* header = ImGui::FindWindowByName(window::kHeaderPanel);
    return header != nullptr ? header->Size.y : 0.0F;
}

const connections::SavedHome* current_home(const DesktopApp& app) {
    return connections::connections_find_profile(app.connections);
}

// The recovery area's content, in its order; an action when one was chosen.
std::optional<control::CardAction> recovery_content(DesktopApp& app, bool enabled, bool& retry) {
    std::optional<control::CardAction> chosen;
    const auto* home = current_home(app);
    std::optional<HomeRefusalExplanation> refusal;
    // A refusal with its own explanation takes the place of the plain status text, so the same
    // failure is not shown twice. The status text is shown only in phase 4 and only if the current
    // Home is the one that was being connected.
    if (home != nullptr) refusal = home_refusal_for(*home, app.status, app.connecting_home_id);
    if (refusal) {
        chosen = home_refusal_card(app.widgets, *refusal, app.palette, enabled);
    } else if (!app.status.status_text.empty() && app.status.phase == 4 && home != nullptr &&
               app.connecting_home_id == home->id) {
        widgets::notice_box(app.widgets, app.status.status_text, app.palette);
    }
    if (!app.notice.empty()) widgets::notice_box(app.widgets, app.notice, app.palette);
    if (app.pending_approved_home) {
        ImGui::PushID("retry-saving");
        // Full width: the button block takes its width from the frame padding.
        ImFont* font = theme::font_or_current(theme::fonts().button);
        // The label is passed as a C string, so the text behind kRetrySavingLabel has to end in a
        // terminator.
        const float text = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, kRetrySavingLabel.data()).x;
        // With 300 points available and a label 100 wide, each side gets 100. A label wider than
        // the area gets no padding instead of a negative one.
        const float padding = std::max(0.0F, (ImGui::GetContentRegionAvail().x - text) / 2);
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(padding, ImGui::GetStyle().FramePadding.y));
        retry = widgets::action_button(app.widgets, kRetrySavingLabel, widgets::primary_button(app.palette));
        ImGui::PopStyleVar();
        ImGui::PopID();
    }
    return chosen;
}

// Repeats the conditions under which recovery_content draws something. A new kind of message there
// needs its condition here too, or the area stays hidden while that message is the sole content.
bool recovery_has_content(const DesktopApp& app) {
    const auto* home = current_home(app);
    if (home != nullptr && home_refusal_for(*home, app.status, app.connecting_home_id)) return true;
    const bool failed = !app.status.status_text.empty() && app.status.phase == 4 && home != nullptr &&
                        app.connecting_home_id == home->id;
    return failed || !app.notice.empty() || app.pending_approved_home.has_value();
}

void draw_recovery_area(DesktopApp& app, const WindowContext& context) {
    if (!recovery_has_content(app)) {
        // Forgetting the height makes the next message start at the limit, not at the size of one
        // that is gone.
        app.recovery_height = 0;
        return;
    }
    const float limit = std::floor(kRecoveryShare * ImGui::GetMainViewport()->Size.y);
    // Sized by last frame's content; new content starts at the limit and
    // shrinks to fit on the next frame.
    const float height = app.recovery_height > 0 ? std::min(app.recovery_height, limit) : limit;
    const float width = ImGui::GetContentRegionAvail().x;
    bool retry = false;
    std::optional<control::CardAction> chosen;
    ImGui::BeginChild(window::kRecoveryArea, ImVec2(width, height), false);
    chosen = recovery_content(app, control::home_list_enabled(app), retry);
    // The cursor position counts from the top of the content, scrolled or not, so this is the full
    // height. The last item's trailing spacing is taken off.
    const float content = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y;
    ImGui::EndChild();
    app.widgets.record_last_item("area", window::kRecoveryArea);
    // The stored height may exceed the limit: content of 300 under a limit of 200 is shown at 200
    // and scrolls, while 300 is remembered. The next frame measures 300 again, so the repaints
    // end; the half-point tolerance keeps rounding from restarting them.
    if (std::abs(content - app.recovery_height) > 0.5F) {
        app.recovery_height = content;
        if (context.repaint_after) context.repaint_after(std::chrono::milliseconds(0));
    }
    // Carried out after the child is closed, since these calls may change the very notice or
    // pending Home that the area was drawn from.
    if (retry) control::save_approved_home(app);
    if (chosen) control::handle_card_action(app, *chosen, app.busy);
    if (retry || chosen) repaint_soon(context);
}

// The brand row and the onboarding banner, the header's first two items.
void brand_and_onboarding(DesktopApp& app, const WindowContext& context) {
    onboarding::draw_brand_row(app.widgets, app.palette);
    onboarding::draw_onboarding_banner(app.widgets, app.onboarding_state,
                                       {.any_home_saved = !app.connections.entries.empty(),
                                        .reduce_motion = app.reduce_motion,
                                        .animations_allowed = context.animations_allowed,
                                        .pages = app.account_pages,
                                        .repaint_after = context.repaint_after,
                                        .open = onboarding::open_address},
                                       app.palette);
}

// One cell of the tab bar; a click or a keyboard activation selects its tab.
void tab_cell(DesktopApp& app, std::size_t index, float width) {
    ImGui::PushID(static_cast<int>(index));
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 size(width, kTabCellHeight);
    // The tab is set before `selected` is read, so the clicked cell is already painted as selected
    // in this frame.
    if (ImGui::InvisibleButton("tab-cell", size)) app.tab = static_cast<std::uint8_t>(index);
    const bool selected = app.tab == index;
    const bool hovered = ImGui::IsItemHovered();
    // Without the highlight test the cell would keep a focus outline after a mouse click; this way
    // the outline appears for keyboard navigation.
    const bool focused = ImGui::IsItemFocused() && !GImGui->NavDisableHighlight;
    const ImVec2 max(min.x + size.x, min.y + size.y);
    const theme::Palette& p = app.palette;
    const theme::Color32 fill = selected ? p.selection : (hovered ? p.accent_wash : p.background);
    ImDrawList& painter = *ImGui::GetWindowDrawList();
    painter.AddRectFilled(min, max, straight_alpha(fill), kTabCellRounding);
    const ImVec2 centre((min.x + max.x) / 2, (min.y + max.y) / 2);
    const theme::Color32 label_colour = selected ? p.accent_strong : p.text_muted;
    const ImVec2 icon_centre(centre.x, centre.y - 11);
    // The icon's box is 24 by 24, centred 11 above the cell's middle, and the label is centred 17
    // below it. The cell's fill goes along as the last colour, so it has to be the one painted
    // just before.
    widgets::paint_icon(
        painter, ImVec2(icon_centre.x - 12, icon_centre.y - 12), ImVec2(icon_centre.x + 12, icon_centre.y + 12),
        static_cast<widgets::IconKind>(kTabIcons[index]), straight_alpha(label_colour), straight_alpha(fill));
    ImFont* font = theme::font_or_current(theme::fonts().link);
    const char* label = window::kTabNames[index];
    const ImVec2 text = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, label);
    // Rounded to whole coordinates, because glyphs placed at fractions of a pixel come out
    // blurred.
    painter.AddText(font, font->FontSize,
                    ImVec2(std::round(centre.x - text.x / 2), std::round(centre.y + 17 - text.y / 2)),
                    straight_alpha(label_colour), label);
    if (focused) painter.AddRect(min, max, straight_alpha(p.accent), kTabCellRounding, 0, 1);
    app.widgets.record_last_item("tab", label, true, selected ? "selected" : "");
    ImGui::PopID();
}

// Stand-in for the connection card until its own view lands: the current
// Home's name, the status text and the round button's action.
std::optional<control::CardAction> connection_card(DesktopApp& app, const WindowContext& context, std::uint8_t phase) {
    std::optional<control::CardAction> chosen;
    ImGui::PushID("connection-card");
    widgets::card(app.widgets, app.palette, [&] {
        // Either a running pairing task or an open dialog with its camera on counts as pairing.
        // active_task is dereferenced without a test, so it must point to a counter whenever this
        // card is drawn.
        const bool pairing = app.pairing.active_task->load() != 0 ||
                             (app.pairing.dialog && home_pairing::camera_running(*app.pairing.dialog));
        chosen = relay_status::draw_connection_card({
            .widgets = app.widgets,
            .palette = app.palette,
            .home = current_home(app),
            .phase = phase,
            .relay_count = app.status.connected_relays,
            .routes_suspended = app.status.home_routes_suspended,
            .ring = *app.relay_ring,
            .reduce_motion = app.reduce_motion,
            .animations_allowed = context.animations_allowed,
            .busy = app.busy,
            .pairing_running = pairing,
            .approved_pending = app.pending_approved_home.has_value(),
            .now = std::chrono::duration<double>(context.clock->now().time_since_epoch()).count(),
            .repaint_after = context.repaint_after,
        });
    });
    ImGui::PopID();
    return chosen;
}

// The open Home dialog: the settings of the Home in `settings_form`, or the
// removal confirmation of the Home in `pending_removal`.
std::optional<control::HomeAction> home_dialogs(DesktopApp& app) {
    // An open settings form comes first, and the removal confirmation is not drawn while it
    // exists. An empty result means either that the dialog is still open or that it closed without
    // a request; the caller tells the two apart by comparing which dialogs are open before and
    // after.
    connections::ConnectionCatalog& catalog = app.connections;
    if (catalog.settings_form) {
        auto outcome = connections::show_home_settings_window(app.widgets, *catalog.settings_form, app.palette,
                                                              catalog.name_index);
        if (std::holds_alternative<connections::SettingsOpen>(outcome)) return std::nullopt;
        // The outcome is read after the form has been destroyed, so it must hold its own copy of
        // the Home and not refer into the form.
        catalog.settings_form.reset();  // a typed secret is zeroed with it
        if (auto* saved = std::get_if<connections::SettingsSaved>(&outcome))
            return control::UpdateHome{std::move(saved->home)};
        // Removing takes two steps: the settings dialog yields a request, and RemoveHome is
        // returned only after the confirmation below.
        if (auto* removed = std::get_if<connections::SettingsRemove>(&outcome))
            return control::RequestRemoveHome{removed->home.id};
        return std::nullopt;
    }
    if (!catalog.pending_removal) return std::nullopt;
    // A copy, because the reset below destroys the original while the id is still needed for the
    // action.
    const connections::SavedHome home = *catalog.pending_removal;
    const auto outcome = connections::show_remove_home_confirmation(app.widgets, home, app.palette);
    if (outcome == connections::RemovalOutcome::Open) return std::nullopt;
    // Reached for confirmation and refusal alike; both close the dialog, and only the first
    // returns an action.
    catalog.pending_removal.reset();
    if (outcome == connections::RemovalOutcome::Remove) return control::RemoveHome{home.id};
    return std::nullopt;
}

void settings_tab(DesktopApp& app, const WindowContext& context) {
    const auto* home = current_home(app);
    if (home != nullptr && home->home_client) {
        // A local value for the card to work on. It is worked out anew from the saved profile in
        // each frame, so a change that was not saved does not linger on the card.
        bool visible = home->home_client->sharing_visibility != home::SharingVisibility::hidden;
        if (files::visibility_card(app.widgets, visible, app.palette)) {
            app.notice.clear();
            // The running service is told at once, if there is one; the profile below keeps the
            // choice for later. Without a service only the profile changes.
            if (app.service.sharing)
                app.service.sharing->set_visibility(visible ? sharing::kVisible : sharing::kHidden);
            // Edited as a copy, so the catalog's entry changes through apply_home_profile alone
            // and a failure there becomes a notice.
            connections::SavedHome changed = *home;
            changed.home_client->sharing_visibility =
                visible ? home::SharingVisibility::visible : home::SharingVisibility::hidden;
            if (auto applied = control::apply_home_profile(app, changed); !applied)
                app.notice = errors::to_string(applied.error());
        }
        ImGui::Dummy(ImVec2(0, kSpace));
    }
    reduce_motion_card(app.widgets, app.reduce_motion, app.palette);
    ImGui::Dummy(ImVec2(0, kSpace));
    // The choice is kept until the card is closed. The card reads string views into `app`, and
    // handling the choice while drawing would assign the strings they point to.
    std::optional<window::IdentityChoice> identity;
    widgets::card(app.widgets, app.palette, [&] {
        identity = identities::draw_identities_card(app.widgets, app.identities, app.palette,
                                                    {.key_text = identities::shown_identity_text(app),
                                                     .identity_path = app.config.identity_path,
                                                     .changes_allowed = control::home_list_enabled(app),
                                                     .now = context.clock->now(),
                                                     .repaint_after = context.repaint_after});
    });
    if (identity) identities::handle_identity_action(app, *identity);
}

// Whether a modal is open over the main screen: the window's own dialogs,
// or any modal ImGui still keeps open from the last frame.
bool modal_over_screen(const DesktopApp& app) {
    // Dialogs whose state is not tested here are caught by the last check, which relies on ImGui's
    // own popup stack.
    return (app.pairing.dialog && app.pairing.dialog->open) || app.password_prompt.has_value() ||
           app.connections.settings_form.has_value() || app.connections.pending_removal.has_value() ||
           ImGui::GetTopMostPopupModal() != nullptr;
}

void files_tab(DesktopApp& app, const WindowContext& context) {
    // Static, so the reference below has a lasting object to bind to while no snapshot has
    // arrived, and the view can draw an empty state without testing for null.
    static const files::SharingSnapshot kNoSharing;
    const files::SharingSnapshot& snapshot = app.sharing_snapshot ? *app.sharing_snapshot : kNoSharing;
    // The repaint callback captures the waker by value, so it does not depend on `context` if it
    // is called after this frame.
    files::FilesFrame frame{
        .dropped = app.dropped_files,
        .modal_open = modal_over_screen(app),
        .picker = {.repaint = [waker = context.waker] { wake(waker); }, .chooser = context.file_chooser}};
    auto action = files::files_tab_view(app.widgets, app.files_view, snapshot, app.palette, frame);
    if (action) {
        files::run_file_sharing_action(app.files_view, *action, app.service.sharing.get());
        repaint_soon(context);
    }
}

}  // namespace

// A width 200 points above kContentColumnWidth gives an indent of 100 and the full column. A
// narrower one is used whole with no indent, and a negative one counts as 0.
ContentColumn centered_content_column(float available) {
    const float width = std::max(0.0F, std::min(available, kContentColumnWidth));
    return {std::max(0.0F, (available - width) / 2), width};
}

void in_content_column(WidgetRegistry& widgets, std::string_view label, const std::function<void()>& content) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const ContentColumn column = centered_content_column(ImGui::GetContentRegionAvail().x);
    const float left = start.x + column.indent;
    const float right = left + column.width;
    // ImGui measures the available width against these two rectangles. Pulling in their right
    // edges makes the content stop at the column, and they have to be put back afterwards or later
    // items in the same panel would be narrowed as well.
    const ImRect saved_work = window->WorkRect;
    const ImRect saved_content = window->ContentRegionRect;
    window->WorkRect.Max.x = right;
    window->ContentRegionRect.Max.x = right;
    ImGui::SetCursorScreenPos(ImVec2(left, start.y));
    // The group makes later lines start at the column's left edge; without it the second item
    // would jump back to the window's margin. It also lets the whole column be measured as one
    // item.
    ImGui::BeginGroup();
    // The wrap position is relative to the window and its scrolling: a column ending at 700 on
    // screen, in an unscrolled window that starts at 100, wraps at 600.
    ImGui::PushTextWrapPos(right - window->Pos.x + window->Scroll.x);
    content();
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    window->WorkRect = saved_work;
    window->ContentRegionRect = saved_content;
    // The last item is now the group, so this is the bottom of all the content drawn in it.
    const float bottom = ImGui::GetItemRectMax().y;
    widgets.record({"column", std::string(label), {left, start.y, column.width, bottom - start.y}, true, ""});
}

// Works out the opacity of the current tab and whether another frame is needed. `fade` carries the
// state between frames: the tab last seen, the start time while a fade runs, and the opacity it
// began from.
FadeStep tab_fade_opacity(window::TabFade& fade, std::uint8_t tab, bool animate, platform::runtime::Instant now) {
    // The tab is still followed while animation is off, so switching it on again does not start a
    // fade for a change made long before.
    if (!animate) {
        fade.tab = tab;
        fade.started.reset();
        return {};
    }
    // Rises in a straight line from from_opacity to 1 over kFadeTime: starting at 0.4, it is 0.7
    // at half time. Reads `started`, so that must be set before a call.
    const auto opacity_at = [&](platform::runtime::Instant at) {
        const float elapsed = std::chrono::duration<float>(at - *fade.started).count();
        const float share = std::min(elapsed / std::chrono::duration<float>(kFadeTime).count(), 1.0F);
        return fade.from_opacity + (1.0F - fade.from_opacity) * share;
    };
    if (tab != fade.tab) {
        // A change in the middle of a fade goes on from the opacity now on screen, which avoids a
        // visible jump. It has to be computed before the next line overwrites the start time.
        fade.from_opacity = fade.started ? opacity_at(now) : kFadeStartOpacity;
        fade.started = now;
        fade.tab = tab;
    }
    if (!fade.started) return {};
    const float opacity = opacity_at(now);
    if (opacity < 1.0F && now - *fade.started < kFadeTime) return {opacity, true};
    // Ending the fade clears the start time, so later calls return the default step and ask for no
    // more frames.
    fade.started.reset();
    return {};
}

void draw_header(DesktopApp& app, const WindowContext& context) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    Panel panel(window::kHeaderPanel, viewport->WorkPos, ImVec2(viewport->WorkSize.x, 0), app.palette, true);
    in_content_column(app.widgets, window::kHeaderPanel, [&] {
        brand_and_onboarding(app, context);
        draw_recovery_area(app, context);
    });
    // The connection's status for the accessibility layer (the connection
    // card shows it on the Connect tab).
    app.widgets.record({"status",
                        "Status",
                        {viewport->WorkPos.x, viewport->WorkPos.y, viewport->WorkSize.x, 0},
                        true,
                        app.status.status_text});
}

void draw_tab_bar(DesktopApp& app) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // Measured up from the bottom of the work area, so the bar stays there when the window is
    // resized.
    const ImVec2 pos(viewport->WorkPos.x, viewport->WorkPos.y + viewport->WorkSize.y - kNavigationHeight);
    Panel panel(window::kNavigationPanel, pos, ImVec2(viewport->WorkSize.x, kNavigationHeight), app.palette, false);
    in_content_column(app.widgets, window::kNavigationPanel, [&] {
        const float spacing = ImGui::GetStyle().ItemSpacing.x;
        // Counts four cells and the three gaps between them: 412 points with a spacing of 4 give
        // 100 per cell. Rounding down keeps the row inside the column. The loop runs over
        // kTabNames, so these numbers have to change together with its length.
        const float width = std::floor((ImGui::GetContentRegionAvail().x - 3 * spacing) / 4);
        for (std::size_t i = 0; i < window::kTabNames.size(); ++i) {
            if (i > 0) ImGui::SameLine(0, spacing);
            tab_cell(app, i, width);
        }
    });
}

void draw_main_screen(DesktopApp& app, const WindowContext& context) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float top = header_height();
    const ImVec2 pos(viewport->WorkPos.x, viewport->WorkPos.y + top);
    // In a window too low for the header and the tab bar the height stops at 0 instead of going
    // negative.
    const ImVec2 size(viewport->WorkSize.x, std::max(0.0F, viewport->WorkSize.y - top - kNavigationHeight));
    Panel panel(window::kCentralPanel, pos, size, app.palette, false);
    in_content_column(app.widgets, window::kCentralPanel, [&] {
        ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 6);
        // The tab number is part of the child's name, so ImGui keeps a separate scroll position
        // for each tab.
        const std::string area = fmt::format("{}-{}", window::kScreenArea, app.tab);
        ImGui::BeginChild(area.c_str(), ImVec2(0, 0), false);
        // 1. The Home dialogs.
        const auto dialogs_open = [&] {
            return std::pair(app.connections.settings_form.has_value(), app.connections.pending_removal.has_value());
        };
        // A dialog can close without an action, as on Cancel. Comparing what is open before and
        // after catches that case too, and the next frame is then drawn without the dialog.
        const auto dialogs_before = dialogs_open();
        const auto dialog_action = home_dialogs(app);
        // Handled before the tab's content, so the Home list and the card below are drawn from the
        // changed state in this same frame.
        if (dialog_action) control::handle_home_action(app, *dialog_action);
        // What a click changed shows in the next frame, which no input asks for.
        if (dialog_action || dialogs_open() != dialogs_before) repaint_soon(context);
        // 2. The fade of a tab change.
        const bool animate = !app.reduce_motion && context.animations_allowed;
        const FadeStep fade = tab_fade_opacity(app.tab_fade, app.tab, animate, context.clock->now());
        if (fade.repaint && context.repaint_after) context.repaint_after(kFadeRepaint);
        // Pushed inside the child, so it covers the tab's content but not the panel's background.
        // Views that paint by hand have to multiply this alpha in themselves.
        ImGui::PushStyleVar(ImGuiStyleVar_Alpha, fade.opacity);
        // The opacity is recorded as text with three decimals, so half-way between 0.4 and 1 reads
        // "0.700". The modulo keeps the name lookup in range for an unexpected tab number.
        app.widgets.record({"screen",
                            window::kTabNames[app.tab % window::kTabNames.size()],
                            {},
                            true,
                            fmt::format("{:.3f}", fade.opacity)});
        // 3. Whether the Home list takes input.
        const bool enabled = control::home_list_enabled(app);
        // 4. The tab.
        switch (app.tab) {
            // The numbers follow the order of kTabNames, as tab_cell stores the cell's index in
            // app.tab. Tab 0 and a value outside the range both reach the default, so some tab is
            // drawn in either case.
            case 1: files_tab(app, context); break;
            case 2: usage::traffic_panel(app.widgets, app.traffic_history, app.status, app.palette); break;
            case 3: settings_tab(app, context); break;
            default: {
                // A failure of another Home is not this one's.
                std::uint8_t phase = app.status.phase;
                const auto* home = current_home(app);
                // Phase 4 of another Home, or with no current Home, is passed on as 0; the card
                // then does not show this Home as failed. app.status itself is left alone.
                if (phase == 4 && (home == nullptr || app.connecting_home_id != home->id)) phase = 0;
                if (auto action = connection_card(app, context, phase)) {
                    control::handle_card_action(app, *action, app.busy);
                    repaint_soon(context);
                }
                ImGui::Dummy(ImVec2(0, kSpace));
                // A Home host lets new devices pair from here.
                if (control::home_host_pairing(app)) {
                    if (home_host::add_device_button(app.widgets, app.palette, control::add_device_enabled(app))) {
                        control::open_add_device(app);
                        repaint_soon(context);
                    }
                    ImGui::Dummy(ImVec2(0, kSpace));
                }
                const connections::QuickSelectFrame list{enabled, animate, context.repaint_after};
                // Drawn after the card's action has been carried out, so the list reflects that
                // action in the same frame.
                if (auto action = connections::quick_select_view(app.widgets, app.connections, app.palette, list)) {
                    control::handle_home_action(app, *action);
                    repaint_soon(context);
                }
                break;
            }
        }
        // 5.
        ImGui::Dummy(ImVec2(0, kSpace));
        // The pops mirror the pushes: the fade's alpha was pushed inside the child and goes before
        // EndChild, the scrollbar size was pushed outside it and goes after.
        ImGui::PopStyleVar();
        ImGui::EndChild();
        ImGui::PopStyleVar();
    });
}

}  // namespace korvane::mesh_vpn::ui::navigation
