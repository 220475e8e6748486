/*
 * Draws the Home settings dialog and the removal confirmation with Dear ImGui and checks the
 * edited values. The settings dialog is drawn anew each frame and edits its form in place, which
 * keeps the typed text, the opened section and the last error between frames. Its outcome stays
 * open until a button or a close request decides it. Save goes through check_home_settings, which
 * returns either a finished record or the message to show. This code writes no file itself;
 * results leave through the returned outcome.
 */
#include "mesh_vpn/ui/connections/home_settings.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cstring>

#include "mesh_vpn/storage/home_access_password.hpp"
#include "mesh_vpn/text/text_rules.hpp"
#include "mesh_vpn/ui/connections/access_password.hpp"
#include "mesh_vpn/ui/connections/modal_frame.hpp"
#include "mesh_vpn/ui/connections/storage/catalog_files.hpp"
#include "mesh_vpn/ui/home_connection/mode_choice.hpp"
#include "mesh_vpn/ui/theme/fonts.hpp"
#include "mesh_vpn/ui/widgets/modal.hpp"

namespace korvane::mesh_vpn::ui::connections {

namespace {

using theme::straight_alpha;
namespace texts = settings_texts;

// Pushes and pops must match under the same conditions. A null font keeps the current one, and
// wrap position 0 wraps at the edge of the content region. The text is drawn by its range, so it
// needs no terminator and percent signs stay literal.
void label_text(std::string_view text, theme::Color32 colour, ImFont* font = nullptr, bool wrap = true) {
    if (font != nullptr) ImGui::PushFont(font);
    ImGui::PushStyleColor(ImGuiCol_Text, straight_alpha(colour));
    if (wrap) ImGui::PushTextWrapPos(0.0F);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    if (wrap) ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    if (font != nullptr) ImGui::PopFont();
}

void field_label(std::string_view text, const theme::Palette& palette) {
    label_text(text, palette.text_muted, theme::font_or_current(theme::fonts().label), false);
    vertical_space(3);
}

// Drops what is not a digit as it is typed, and what a paste brought in.
int mtu_filter(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag == ImGuiInputTextFlags_CallbackCharFilter)
        return data->EventChar < '0' || data->EventChar > '9';
    // Runs from the end because a deletion shifts what follows. In 1a5b index 3 goes first, then
    // index 1, leaving 15; a forward loop could skip the character that moves up.
    for (int i = data->BufTextLen - 1; i >= 0; --i) {
        if (data->Buf[i] < '0' || data->Buf[i] > '9') data->DeleteChars(i, 1);
    }
    return 0;
}

// The MTU field: 120 × 40, at most 4 digits.
void mtu_field(widgets::WidgetRegistry& widgets, std::string& text) {
    // One place more than the limit and filled with zeros, so the copy stays terminated. Longer
    // text is cut only here; the form's text changes only on an edit.
    std::array<char, kMtuCharacters + 1> buffer{};
    std::memcpy(buffer.data(), text.data(), std::min(text.size(), kMtuCharacters));
    ImFont* font = ImGui::GetFont();
    // The padding fills the field up to 40: a font size of 16 gets 12 above and below. Beyond size
    // 24 the minimum of 8 applies and the field grows, to 46 for size 30.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, std::max(8.0F, (40 - font->FontSize) / 2)));
    ImGui::SetNextItemWidth(120);
    const bool changed =
        ImGui::InputText("##mtu", buffer.data(), buffer.size(),
                         ImGuiInputTextFlags_CallbackCharFilter | ImGuiInputTextFlags_CallbackEdit, mtu_filter);
    ImGui::PopStyleVar();
    if (changed) {
        text.assign(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
        keep_ascii_digits(text);
    }
    widgets.record_last_item("field", "MTU", true, text);
}

// Gives the width before a button is drawn, so that it can be placed from the right edge. Text
// 40.3 wide with a side padding of 8 gives 57, unless the minimum is larger.
float button_width(std::string_view label) {
    ImFont* font = theme::font_or_current(theme::fonts().button);
    const float text = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, label.data(), label.data() + label.size()).x;
    return std::max(widgets::kButtonMinWidth, std::ceil(text + ImGui::GetStyle().FramePadding.x * 2));
}

}  // namespace

// ImGui adds the item spacing after the dummy, so it is subtracted here: 14 with a spacing of 4
// becomes a dummy of 10. A height below the spacing still moves the cursor by the spacing.
void vertical_space(float height) {
    ImGui::Dummy(ImVec2(0, std::max(0.0F, height - ImGui::GetStyle().ItemSpacing.y)));
}

std::string_view strict_dns_explanation(bool strict, home::HomeConnectionMode mode) {
    if (strict) return "System DNS uses your home resolver. If it stops responding, names may not load.";
    if (mode == home::HomeConnectionMode::home_internet) {
        return "Allow normal home DNS fallback. Your traffic still goes through home, but home filtering isn't "
               "guaranteed.";
    }
    return "Use this network's DNS. Home filtering and local names may not work.";
}

// The two flags are separate, so switching the mode shows the other setting without changing the
// first. The reference leads into the client settings and must not outlive them.
bool& strict_dns_flag(home::HomeClientProfile& client) {
    return client.requested_mode == home::HomeConnectionMode::home_only ? client.dns_preferences.home_only_strict
                                                                        : client.dns_preferences.home_internet_strict;
}

// The password is copied through its view, so the copy is written by hand. A field added to the
// form must be added here and in the assignment operator, or copies lose it.
HomeSettingsForm::HomeSettingsForm(const HomeSettingsForm& other)
    : home(other.home), mtu_text(other.mtu_text), error(other.error), show_device_settings(other.show_device_settings) {
    new_password.assign(other.new_password.view());
}

HomeSettingsForm& HomeSettingsForm::operator=(const HomeSettingsForm& other) {
    // Without this test, a self-assignment would hand assign a view of the text it is replacing.
    if (this != &other) {
        home = other.home;
        mtu_text = other.mtu_text;
        new_password.assign(other.new_password.view());
        error = other.error;
        show_device_settings = other.show_device_settings;
    }
    return *this;
}

// The MTU is kept as text so that the field may be empty or half typed until Save. The new
// password starts empty, which check_home_settings takes as no change.
HomeSettingsForm new_home_settings_edit(const SavedHome& home) {
    HomeSettingsForm form;
    form.home = home;
    form.mtu_text = std::to_string(home.mtu);
    return form;
}

// Accepts one leading plus and leading zeros, so +1500 and 01500 both give 1500. Empty text, a
// lone plus or any other character gives none; 0 is accepted here.
std::optional<std::uint16_t> parse_mtu_text(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so a step starts from at most 65535 and reaches at most 655359,
        // which fits in 32 bits. 65536 is refused at its last digit.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

void keep_ascii_digits(std::string& text) {
    std::erase_if(text, [](char c) { return c < '0' || c > '9'; });
}

// Works on a copy and stops at the first problem, so a failed check leaves the form as typed.
std::expected<SavedHome, std::string> check_home_settings(const HomeSettingsForm& form,
                                                          const config::SavedHomeNames& names) {
    SavedHome record = form.home;
    if (!form.new_password.empty()) {
        if (!storage::is_valid_home_access_password(form.new_password.view())) {
            return std::unexpected(std::string(password_texts::kRefused));
        }
        // Replacing the state zeroes a secret it held.
        record.access_password = PasswordSaved{config::SecretText(form.new_password.view())};
        // A typed password also turns on password access; otherwise apply_home_to_form would leave
        // it out.
        if (record.home_client) record.home_client->access = home::HomeClientAccess::password;
    }
    // Trimmed before the checks below, so spaces around a name do not make it differ from another
    // Home's name.
    record.name = std::string(text::trim_white_space(record.name));
    const auto mtu = parse_mtu_text(form.mtu_text);
    if (!mtu) return std::unexpected(std::string(texts::kMtuInvalid));
    record.mtu = *mtu;
    if (auto valid = validate_connection_profile(record); !valid)
        return std::unexpected(errors::to_string(valid.error()));
    const auto named = names.find(config::home_name_key(record.name));
    if (named != names.end() && named->second != record.id) return std::unexpected(std::string(texts::kNamesUnique));
    return record;
}

void modal_heading(widgets::WidgetRegistry& widgets, const theme::Palette& palette, std::string_view title,
                   std::string_view subtitle) {
    label_text(title, palette.text, theme::font_or_current(theme::fonts().title));
    // ImGui keeps the rectangle of the last item only, so the title is measured before the
    // subtitle is drawn.
    const ImVec2 min = ImGui::GetItemRectMin();
    label_text(subtitle, palette.text_muted);
    const ImVec2 max = ImGui::GetItemRectMax();
    widgets.record(
        {"heading", std::string(title), {min.x, min.y, max.x - min.x, max.y - min.y}, true, std::string(subtitle)});
}

bool connection_mode_selector(widgets::WidgetRegistry& widgets, const theme::Palette& palette,
                              home::HomeConnectionMode& mode) {
    bool internet = mode == home::HomeConnectionMode::home_internet;
    const float width = (ImGui::GetContentRegionAvail().x - home_connection::kSegmentSpacing) / 2;
    home_connection::draw_home_connection_mode_choice(widgets, internet, {false, true}, palette, width);
    const auto chosen = internet ? home::HomeConnectionMode::home_internet : home::HomeConnectionMode::home_only;
    vertical_space(8);
    label_text(home_connection::mode_description(chosen == home::HomeConnectionMode::home_internet),
               palette.text_muted);
    const bool changed = chosen != mode;
    mode = chosen;
    return changed;
}

bool strict_home_dns_option(widgets::WidgetRegistry& widgets, const theme::Palette& palette,
                            home::HomeClientProfile& client) {
    bool& flag = strict_dns_flag(client);
    ImGui::PushID("strict-home-dns");
    const bool changed = ImGui::Checkbox(texts::kStrictLabel.data(), &flag);
    // Must directly follow the checkbox, because it reads the last item and the explanation below
    // becomes the next one.
    widgets.record_last_item("checkbox", texts::kStrictLabel, !(ImGui::GetItemFlags() & ImGuiItemFlags_Disabled),
                             flag ? "on" : "off");
    ImGui::PopID();
    label_text(strict_dns_explanation(flag, client.requested_mode), palette.text_muted);
    return changed;
}

HomeSettingsOutcome show_home_settings_window(widgets::WidgetRegistry& widgets, HomeSettingsForm& form,
                                              const theme::Palette& palette, const config::SavedHomeNames& names) {
    HomeSettingsOutcome outcome = SettingsOpen{};
    // Leaves 38 on each side of a narrow window: a viewport of 400 gives 324, one of 1280 gives
    // 430.
    const float width = std::min(ImGui::GetMainViewport()->Size.x - 76, 430.0F);
    const bool shown = framed_modal(
        widgets, palette, kHomeSettingsModal, width,
        [&] {
            modal_heading(widgets, palette, texts::kTitle, texts::kSubtitle);
            vertical_space(14);
            field_label(texts::kNameLabel, palette);
            widgets::text_field(widgets, texts::kNameLabel, palette, "", form.home.name, kHomeNameCharacters, 1);
            vertical_space(8);
            if (form.home.home_client) {
                home::HomeClientProfile& client = *form.home.home_client;
                field_label(texts::kModeLabel, palette);
                // Comes before the DNS option, which picks its flag by the mode set here.
                connection_mode_selector(widgets, palette, client.requested_mode);
                vertical_space(10);
                strict_home_dns_option(widgets, palette, client);
                if (client.access == home::HomeClientAccess::password) {
                    vertical_space(10);
                    access_password_section(widgets, form, palette);
                }
            }
            vertical_space(10);
            if (widgets::text_link(widgets, form.show_device_settings ? texts::kHideDevice : texts::kShowDevice,
                                   palette)) {
                // Flipped before the test below, so the section opens or closes in the same frame.
                form.show_device_settings = !form.show_device_settings;
            }
            if (form.show_device_settings) {
                vertical_space(8);
                field_label(texts::kMtuLabel, palette);
                mtu_field(widgets, form.mtu_text);
                vertical_space(8);
            }
            if (!form.error.empty()) {
                vertical_space(8);
                label_text(form.error, palette.danger);
                widgets.record_last_item("text", "Settings error", true, form.error);
            }
            vertical_space(16);
            // Kept before the first button moves the cursor down; the other two are set back to
            // this height.
            const ImVec2 row = ImGui::GetCursorScreenPos();
            const float right = row.x + ImGui::GetContentRegionAvail().x;
            if (widgets::action_button(widgets, texts::kRemoveHome, widgets::danger_outline_button(palette))) {
                outcome = SettingsRemove{form.home};
            }
            const float save_width = button_width("Save");
            const float cancel_width = button_width("Cancel");
            const float spacing = ImGui::GetStyle().ItemSpacing.x;
            // With the right edge at 500, Save 80 wide, Cancel 90 and a spacing of 8, Cancel
            // starts at 322 and Save at 420.
            ImGui::SetCursorScreenPos(ImVec2(right - save_width - spacing - cancel_width, row.y));
            if (widgets::action_button(widgets, "Cancel", widgets::secondary_button(palette))) {
                outcome = SettingsCancelled{};
            }
            ImGui::SetCursorScreenPos(ImVec2(right - save_width, row.y));
            if (widgets::action_button(widgets, "Save", widgets::primary_button(palette))) {
                if (auto checked = check_home_settings(form, names)) {
                    outcome = SettingsSaved{std::move(*checked)};
                } else {
                    // The outcome stays SettingsOpen, so the dialog keeps the input. The error's
                    // place above the buttons is already drawn, so it appears in the next frame.
                    form.error = std::move(checked.error());
                }
            }
        },
        [&](bool close_requested) {
            // A button pressed in the same frame takes precedence over the close request.
            if (close_requested && std::holds_alternative<SettingsOpen>(outcome)) outcome = SettingsCancelled{};
            return !std::holds_alternative<SettingsOpen>(outcome);
        });
    // A modal that is no longer shown was closed by the window: cancel.
    if (!shown) outcome = SettingsCancelled{};
    return outcome;
}

RemovalOutcome show_remove_home_confirmation(widgets::WidgetRegistry& widgets, const SavedHome& home,
                                             const theme::Palette& palette) {
    RemovalOutcome outcome = RemovalOutcome::Open;
    const float width = std::min(ImGui::GetMainViewport()->Size.x - 76, 380.0F);
    // The popup's own padding and background are switched off, since modal_frame supplies the
    // frame inside it.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleColor(ImGuiCol_PopupBg, IM_COL32(0, 0, 0, 0));
    fix_modal_width(width);
    const auto decision =
        window::remove_home_dialog(home, [&](const SavedHome& shown, window::RemoveHomeDecision& decided) {
            widgets::modal_frame(widgets, palette, [&] {
                // An item of full width and no height keeps the content this wide, so the buttons
                // can be placed from the right edge.
                ImGui::Dummy(ImVec2(width, 0));
                modal_heading(widgets, palette, texts::kRemoveTitle, shown.name);
                vertical_space(10);
                label_text(texts::kRemoveText, palette.text_muted);
                vertical_space(16);
                const ImVec2 row = ImGui::GetCursorScreenPos();
                const float right = row.x + ImGui::GetContentRegionAvail().x;
                const float remove_width = button_width(texts::kRemoveHome);
                const float spacing = ImGui::GetStyle().ItemSpacing.x;
                ImGui::SetCursorScreenPos(ImVec2(right - remove_width - spacing - button_width("Cancel"), row.y));
                if (widgets::action_button(widgets, "Cancel", widgets::secondary_button(palette))) {
                    decided = window::RemoveHomeDecision::Dismissed;
                }
                ImGui::SetCursorScreenPos(ImVec2(right - remove_width, row.y));
                if (widgets::action_button(widgets, texts::kRemoveHome, widgets::danger_button(palette))) {
                    decided = window::RemoveHomeDecision::Chosen;
                }
            });
            widgets.record_last_item("modal", window::kRemoveHomeModal);
        });
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    if (decision == window::RemoveHomeDecision::Chosen) outcome = RemovalOutcome::Remove;
    if (decision == window::RemoveHomeDecision::Dismissed) outcome = RemovalOutcome::Cancel;
    return outcome;
}

}  // namespace korvane::mesh_vpn::ui::connections
