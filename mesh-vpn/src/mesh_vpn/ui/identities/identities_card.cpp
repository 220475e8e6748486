/*
 * Draws the identities card once per frame and carries out the request it returns.
 * draw_identities_card lays out the heading, the device box with its copy button, the saved rows
 * and the new-identity form, and changes nothing but the view's own state and the clipboard. A
 * click comes back as an IdentityChoice, and the caller passes that to handle_identity_action
 * after drawing; there the configuration, the key file and the catalog change. The window may draw
 * no frame without input, so each timed or state-changing step asks for its next frame through
 * repaint_after, which may be empty.
 */
#include "mesh_vpn/ui/identities/identities_card.hpp"

#include "mesh_vpn/identity/identity_catalog.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/text/text_rules.hpp"
#include "mesh_vpn/ui/theme/fonts.hpp"
#include "mesh_vpn/ui/widgets/single_line_text.hpp"
#include "mesh_vpn/ui/widgets/view_widgets.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

namespace korvane::mesh_vpn::ui::identities {

namespace {

using theme::straight_alpha;
using window::IdentitiesView;
using window::IdentityChoice;
using window::IdentityEntry;
using window::WidgetRegistry;

constexpr std::string_view kEllipsis = "\u2026";
constexpr float kHoverSeconds = 0.12F;

// Wrap position 0 means the right edge of the content region. TextUnformatted gets an explicit
// end, so the view needs no terminator and a % in it is printed as it stands.
void label(std::string_view text, theme::Color32 colour) {
    ImGui::PushStyleColor(ImGuiCol_Text, straight_alpha(colour));
    ImGui::PushTextWrapPos(0.0F);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
}

// The four-iterator form of std::equal also compares lengths, so "Work" does not match "Workshop".
// Bytes outside A to Z compare exactly, which leaves accented letters case-sensitive here.
bool same_name_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// The row's hover amount: it moves towards 1 while hovered and towards 0
// otherwise over 0.12 s, kept in the window's storage under the row's id.
float hover_amount(ImGuiID id, bool hovered, bool& moving) {
    // The storage belongs to the ImGui window current at the call, so a row has to be drawn in the
    // same child window in each frame to find its earlier value again.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    // At 60 frames a second a frame lasts about 0.0167 s, so the step is about 0.14 and a full
    // change takes eight frames. The clamps below absorb the overshoot of the last one.
    const float step = ImGui::GetIO().DeltaTime / kHoverSeconds;
    float value = storage->GetFloat(id, 0.0F);
    value = hovered ? std::min(1.0F, value + step) : std::max(0.0F, value - step);
    storage->SetFloat(id, value);
    // False at exactly 0 and 1, so a settled row stops asking for frames and an idle window can
    // rest.
    moving = value > 0.0F && value < 1.0F;
    return value;
}

// One saved identity; a click asks to use it.
bool identity_row(WidgetRegistry& widgets, const IdentityEntry& entry, std::size_t index, bool selected,
                  const theme::Palette& p, bool& animating) {
    // The item names below are the same in each row; the index in the ID stack is what tells the
    // rows' clicks and hover amounts apart.
    ImGui::PushID(static_cast<int>(index));
    const float width = ImGui::GetContentRegionAvail().x;
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 max(min.x + width, min.y + kIdentityRowHeight);
    // The button reserves the row's space and takes the input. What follows is painted into the
    // draw list over the same rectangle, so it neither moves the layout cursor nor replaces the
    // last item that the next two queries read.
    const bool clicked = ImGui::InvisibleButton("identity-row", ImVec2(width, kIdentityRowHeight));
    const bool hovered = ImGui::IsItemHovered();
    // The caller's BeginDisabled sets this flag. A disabled row also reports no hover and no
    // click, so a locked list does not light up under the pointer.
    const bool enabled = !(ImGui::GetItemFlags() & ImGuiItemFlags_Disabled);
    bool moving = false;
    const float hover = hover_amount(ImGui::GetID("hover"), hovered, moving);
    animating = animating || moving;
    const theme::Color32 fill = selected ? theme::lerp_color32(p.surface_muted, p.accent, 0.13F)
                                         : theme::lerp_color32(p.surface_muted, p.accent_wash, hover);
    // Colours given straight to the draw list do not pick up the style's alpha. Multiplying it in
    // by hand makes the rows dim while the list is disabled and follow the screen's fade on a tab
    // change.
    const float alpha = ImGui::GetStyle().Alpha;
    ImDrawList& painter = *ImGui::GetWindowDrawList();
    painter.AddRectFilled(min, max, theme::faded(straight_alpha(fill), alpha), 14);
    painter.AddRect(ImVec2(min.x + 0.5F, min.y + 0.5F), ImVec2(max.x - 0.5F, max.y - 0.5F),
                    theme::faded(straight_alpha(selected ? p.accent : p.border), alpha), 14, 0, 1);
    const float middle = (min.y + max.y) / 2;
    // Of the 54 points, 14 are the left margin and 40 stay free on the right. The selection dot
    // spans 12 to 22 points from the right edge, so long names end 18 points before it.
    const float text_width = width - 54;
    const auto& f = theme::fonts();
    widgets::paint_single_line_text(entry.name, f.row_name, p.text, min.x + 14, middle - 9, text_width);
    std::string second;
    if (entry.key_text) {
        second = shorten_identity_text(*entry.key_text);
        widgets::paint_single_line_text(second, f.monospace_small, p.text_muted, min.x + 14, middle + 11, text_width);
    } else {
        second = "Created automatically when first used";
        widgets::paint_single_line_text(second, f.small, p.text_muted, min.x + 14, middle + 11, text_width);
    }
    if (selected) painter.AddCircleFilled(ImVec2(max.x - 17, middle), 5, theme::faded(straight_alpha(p.accent), alpha));
    widgets.record({"identity",
                    entry.name,
                    {min.x, min.y, width, kIdentityRowHeight},
                    enabled,
                    std::string(selected ? "selected " : "") + second});
    widgets::hover_tooltip(widgets, entry.key_path.string());
    ImGui::PopID();
    return clicked;
}

// The "+ New" button; true when clicked.
bool new_button(WidgetRegistry& widgets, const theme::Palette& palette, bool enabled) {
    ImGui::BeginDisabled(!enabled);
    const bool clicked = widgets::action_button(widgets, "+ New", widgets::secondary_button(palette));
    ImGui::EndDisabled();
    return clicked;
}

// An edited one-line text of any length.
int grow_string(ImGuiInputTextCallbackData* data) {
    // ImGui asks for this when the text's length changes. resize may move the string's storage, so
    // Buf has to be pointed at the new address, or ImGui would go on writing into freed memory.
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        auto* text = static_cast<std::string*>(data->UserData);
        text->resize(static_cast<std::size_t>(data->BufTextLen));
        data->Buf = text->data();
    }
    return 0;
}

std::optional<IdentityChoice> new_identity_form(WidgetRegistry& widgets, IdentitiesView& view, const theme::Palette& p,
                                                bool enabled) {
    std::optional<IdentityChoice> chosen;
    widgets::FrameStyle style;
    style.margin_left = style.margin_right = style.margin_top = style.margin_bottom = 12;
    style.fill = p.surface_muted;
    style.rounding = 14;
    ImGui::BeginDisabled(!enabled);
    widgets::ui_frame_scope(style, [&] {
        label("Identity name", p.text_muted);
        ImGui::PushID("new-identity");
        // The field is 38 points high: its text line and 7 above and below.
        const float line = ImGui::GetTextLineHeight();
        // The padding makes up the height: a line of 24 gives (38 - 24) / 2 = 7. A font taller
        // than 38 gets no padding rather than a negative one.
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, std::max(0.0F, (38 - line) / 2)));
        ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
        // Reserving gives ImGui a writable buffer even for an empty name. The size passed is
        // capacity() + 1 because the string also has room for its terminator.
        view.new_name.reserve(64);
        const bool entered = ImGui::InputTextWithHint(
            "##identity-name", "e.g. Work laptop", view.new_name.data(), view.new_name.capacity() + 1,
            ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackResize, grow_string, &view.new_name);
        ImGui::PopStyleVar();
        widgets.record_last_item("field", "Identity name", enabled, view.new_name);
        ImGui::PopID();
        // Enter on a blank name does nothing. The name goes out as typed; handle_identity_action
        // trims it before comparing or creating.
        if (entered && enabled && !text::trim_white_space(view.new_name).empty())
            chosen = window::CreateIdentity{view.new_name};
        ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
        if (widgets::action_button(widgets, "Create", widgets::primary_button(p)) && enabled)
            chosen = window::CreateIdentity{view.new_name};
        ImGui::SameLine();
        // Dropping the typed text lets the form open empty next time. The caller notices the
        // cleared form_open and asks for the frame without the form.
        if (widgets::action_button(widgets, "Cancel", widgets::secondary_button(p)) && enabled) {
            view.form_open = false;
            view.new_name.clear();
        }
    });
    ImGui::EndDisabled();
    widgets.record_last_item("form", "New identity", enabled);
    return chosen;
}

}  // namespace

// Example: a 40-byte text keeps bytes 0 to 13 and the last 8, losing the 18 between. In UTF-8 the
// ellipsis takes three bytes, so a shortened text is 25 bytes long, shorter than the shortest text
// that gets cut.
std::string shorten_identity_text(std::string_view text) {
    if (text.size() <= 26) return std::string(text);
    return std::string(text.substr(0, 14)) + std::string(kEllipsis) + std::string(text.substr(text.size() - 8));
}

// The view points into a string owned by `app` and goes stale when that string is assigned, as
// handle_identity_action does with identity_key_text. Finish using it before carrying out an
// identity action.
std::string_view shown_identity_text(const window::DesktopApp& app) {
    return app.status.identity_text.empty() ? std::string_view(app.identity_key_text)
                                            : std::string_view(app.status.identity_text);
}

std::optional<IdentityChoice> draw_identities_card(WidgetRegistry& widgets, IdentitiesView& view,
                                                   const theme::Palette& p, const IdentityCardInputs& inputs) {
    std::optional<IdentityChoice> chosen;
    ImGui::PushID("identities");
    // 1. The heading and "+ New".
    const bool new_enabled = inputs.changes_allowed && !view.form_open;
    // The click is only noted during layout and applied after it. As form_open is read again
    // further down, the form already appears in the frame of the click.
    bool open_form = false;
    const float available = ImGui::GetContentRegionAvail().x;
    const auto heading = [&] {
        widgets::section_heading(widgets, "Identity", "This device's identity presented to your Home", p.text,
                                 p.text_muted);
    };
    if (identity_header_stacked(available)) {
        heading();
        // Layout adds ItemSpacing.y both before and after a Dummy, and the subtraction takes one
        // of the two back. With a spacing of 8 the Dummy is 2 high and the whole gap 18.
        ImGui::Dummy(ImVec2(0, 10 - ImGui::GetStyle().ItemSpacing.y));
        open_form = new_button(widgets, p, new_enabled);
    } else {
        // From 420 points on there is room for both: the heading gets the width less 170, so at
        // least 250, and the button goes to the right of it.
        widgets::setting_row(widgets, available - 170, heading, [&](widgets::RowRight right) {
            right.place(ImVec2(widgets::kButtonMinWidth, widgets::kButtonHeight));
            open_form = new_button(widgets, p, new_enabled);
        });
    }
    if (open_form) {
        view.form_open = true;
        view.new_name.clear();
        if (inputs.repaint_after) inputs.repaint_after(std::chrono::milliseconds(0));
    }
    ImGui::Dummy(ImVec2(0, 12 - ImGui::GetStyle().ItemSpacing.y));

    // 3. This device, with the copy button (which works while the list is
    // locked: it changes nothing).
    if (view.copied_until && inputs.now >= *view.copied_until) view.copied_until.reset();
    // By now an expired copied_until has been cleared, so the rest of the box can take a set value
    // to mean that "Copied" is still due.
    widgets::FrameStyle device;
    device.margin_left = device.margin_right = device.margin_top = device.margin_bottom = 14;
    device.fill = p.surface_muted;
    device.rounding = 14;
    widgets::ui_frame_scope(device, [&] {
        const bool has_key = !inputs.key_text.empty();
        const float inner = ImGui::GetContentRegionAvail().x;
        // Keeps the text clear of the button and one item gap. Without a key no button is drawn,
        // so the text gets the whole width.
        const float room = has_key ? inner - widgets::kButtonMinWidth - ImGui::GetStyle().ItemSpacing.x : inner;
        widgets::setting_row(
            widgets, std::max(0.0F, room),
            [&] {
                ImGui::PushFont(theme::font_or_current(theme::fonts().button));
                label("This device", p.text);
                ImGui::PopFont();
                const std::string shown =
                    has_key ? shorten_identity_text(inputs.key_text) : "Created securely on first connection";
                label(shown, p.text_muted);
                widgets.record_last_item("text", "Device identity", true, shown);
            },
            [&](widgets::RowRight right) {
                if (!has_key) return;
                const char* caption = view.copied_until ? "Copied" : "Copy";
                right.place(ImVec2(widgets::kButtonMinWidth, widgets::kButtonHeight));
                ImGui::PushID("copy-identity");
                const bool copy = widgets::action_button(widgets, caption, widgets::secondary_button(p));
                ImGui::PopID();
                if (copy) {
                    // The clipboard call needs a terminated string, which a view does not promise,
                    // hence the copy. It takes the whole identity, not the shortened text on the
                    // card.
                    const std::string whole(inputs.key_text);
                    ImGui::SetClipboardText(whole.c_str());
                    view.copied_until = inputs.now + kCopiedTime;
                    // A frame now shows "Copied" (the click may have come
                    // in the last frame input draws); that frame asks for
                    // the one that turns it back.
                    if (inputs.repaint_after) inputs.repaint_after(std::chrono::milliseconds(0));
                } else if (view.copied_until && inputs.repaint_after) {
                    // Rounding up keeps the frame from coming before the deadline: with 0.4 ms
                    // left, cutting off would ask for 0 ms and could still find "Copied" in force.
                    inputs.repaint_after(std::chrono::ceil<std::chrono::milliseconds>(*view.copied_until - inputs.now));
                }
            });
    });
    ImGui::Dummy(ImVec2(0, 12 - ImGui::GetStyle().ItemSpacing.y));

    // 5. The saved identities, scrolling inside at most 210 points.
    const float content = static_cast<float>(view.entries.size()) * (kIdentityRowHeight + kIdentityRowGap);
    // A row and its gap take 64 points: three entries need 192 and fit, four need 256 and scroll
    // inside 210. An empty list gives 0 and must skip the child, since ImGui reads a child height
    // of 0 as "fill the remaining space".
    const float height = std::min(content, kSavedIdentitiesMaxHeight);
    bool animating = false;
    if (height > 0) {
        // With vertical spacing left on, ImGui would add it around the rows and gaps, and the
        // content would outgrow the height computed above.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
        ImGui::BeginChild(kSavedIdentitiesArea, ImVec2(0, height), false);
        ImGui::BeginDisabled(!inputs.changes_allowed);
        // The file path decides which row is selected, not the name or the key. If the
        // configuration names a file outside the list, no row is marked.
        const std::filesystem::path current(inputs.identity_path);
        for (std::size_t i = 0; i < view.entries.size(); ++i) {
            const IdentityEntry& entry = view.entries[i];
            const bool selected = identity::same_path(entry.key_path, current);
            if (identity_row(widgets, entry, i, selected, p, animating) && inputs.changes_allowed)
                chosen = window::UseIdentity{entry.key_path};
            ImGui::Dummy(ImVec2(0, kIdentityRowGap));
        }
        ImGui::EndDisabled();
        ImGui::EndChild();
        ImGui::PopStyleVar();
        widgets.record_last_item("area", kSavedIdentitiesArea);
    }
    if (chosen && inputs.repaint_after) inputs.repaint_after(std::chrono::milliseconds(0));
    // About 60 frames a second while a hover fade is under way; once the rows have settled the
    // requests end.
    if (animating && inputs.repaint_after) inputs.repaint_after(std::chrono::milliseconds(16));

    // 6. The new-identity form.
    if (view.form_open) {
        ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
        // Known to be true at this point; comparing it after the form is drawn detects Cancel,
        // which closes the form without returning a choice.
        const bool was_open = view.form_open;
        // A name submitted in the form replaces a row's choice from the same frame, which keeps
        // the result to one request.
        if (auto created = new_identity_form(widgets, view, p, inputs.changes_allowed)) chosen = std::move(created);
        if ((chosen || view.form_open != was_open) && inputs.repaint_after)
            inputs.repaint_after(std::chrono::milliseconds(0));
    }
    ImGui::PopID();
    return chosen;
}

void handle_identity_action(window::DesktopApp& app, const IdentityChoice& action) {
    // Clearing first keeps an earlier failure from staying on screen after an action that
    // succeeds.
    app.notice.clear();
    window::IdentitiesView& view = app.identities;
    if (const auto* use = std::get_if<window::UseIdentity>(&action)) {
        app.config.identity_path = use->key_path.string();
        // The path is current even if its key cannot be read. The stored text then becomes empty,
        // so the previous identity's key is not shown for the new file.
        auto text = identity::read_identity_public_key_text(use->key_path);
        app.identity_key_text = text ? std::move(*text) : std::string();
        return;
    }
    const std::string_view name = text::trim_white_space(std::get<window::CreateIdentity>(action).name);
    // Checked before anything is created, so a refused name leaves no key file behind and the form
    // stays open with its text for correction.
    const bool taken = std::any_of(view.entries.begin(), view.entries.end(), [&](const IdentityEntry& entry) {
        return same_name_ignoring_ascii_case(entry.name, name);
    });
    if (taken) {
        app.notice = kIdentityNameTakenText;
        return;
    }
    // A failure here returns before the configuration, the list or the form is touched.
    auto created = identity::create_named_identity(name);
    if (!created) {
        app.notice = errors::to_string(created.error());
        return;
    }
    app.config.identity_path = created->path.string();
    app.identity_key_text = created->public_text;
    // The entry has to be in the list before the save below, because the catalog written is built
    // from the view.
    view.entries.push_back({created->name, created->path, created->public_text});
    view.new_name.clear();
    view.form_open = false;
    // A catalog the rules refuse (a name equal to another in some script's
    // case, a 65th entry) or a failed write leaves the new identity current
    // and listed; the file keeps its last good content until a later save.
    if (auto saved = identity::save_identity_catalog(window::identity_catalog_of(view)); !saved)
        app.notice = errors::to_string(saved.error());
}

}  // namespace korvane::mesh_vpn::ui::identities
