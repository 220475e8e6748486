/*
 * Draws the password prompt and the settings section, and decides what becomes of the typed text.
 * In the prompt, the buttons and the close request both write one local outcome, which stays
 * PromptStillOpen until something ends the prompt; submit_password_prompt supplies it for the
 * submit button. The section instead edits the caller's form in place and returns nothing.
 */
#include "mesh_vpn/ui/connections/access_password.hpp"

#include <imgui.h>

#include <algorithm>
#include <cfloat>

#include "mesh_vpn/storage/home_access_password.hpp"
#include "mesh_vpn/ui/connections/modal_frame.hpp"
#include "mesh_vpn/ui/theme/fonts.hpp"

namespace korvane::mesh_vpn::ui::connections {

namespace {

using theme::straight_alpha;
namespace texts = password_texts;

void muted_line(std::string_view text, theme::Color32 colour) {
    ImGui::PushStyleColor(ImGuiCol_Text, straight_alpha(colour));
    ImGui::PushTextWrapPos(0.0F);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
}

// Measures the label in the button font without drawing it, so the prompt can right-align its row
// before either button exists.
float button_width(std::string_view label) {
    ImFont* font = theme::font_or_current(theme::fonts().button);
    const float text = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, label.data(), label.data() + label.size()).x;
    return std::max(widgets::kButtonMinWidth, std::ceil(text + ImGui::GetStyle().FramePadding.x * 2));
}

}  // namespace

std::string_view access_password_explanation(const AccessPasswordState& state) {
    if (std::holds_alternative<PasswordSaved>(state)) return texts::kSaved;
    if (std::holds_alternative<PasswordUnreadable>(state)) return texts::kUnreadable;
    // The remaining case is PasswordNotSaved; a state added to the variant would also get this
    // text until it has a branch above.
    return texts::kNotSaved;
}

window::PasswordOutcome submit_password_prompt(window::PasswordPrompt& prompt) {
    // The typed text leaves the field before it is checked.
    config::SecretText typed(prompt.entered.view());
    prompt.entered.clear();
    if (!storage::is_valid_home_access_password(typed.view())) {
        prompt.error = texts::kRefused;
        return window::PromptStillOpen{};  // `typed` zeroes itself
    }
    // Drops the message of an earlier refused attempt, so it doesn't outlast the accepted one.
    prompt.error.clear();
    return window::PromptSubmitted{prompt.home_id, std::move(typed)};
}

window::PasswordOutcome access_password_prompt_view(widgets::WidgetRegistry& widgets, window::PasswordPrompt& prompt,
                                                    const theme::Palette& palette) {
    window::PasswordOutcome outcome = window::PromptStillOpen{};
    // A viewport 376 wide gives 300; from 476 upwards the width stays at 400.
    const float width = std::min(ImGui::GetMainViewport()->Size.x - 76, 400.0F);
    framed_modal(
        widgets, palette, kPasswordPromptModal, width,
        [&] {
            modal_heading(widgets, palette, prompt.home_name, texts::kPromptSubtitle);
            vertical_space(14);
            widgets::password_field(widgets, texts::kLabel, palette, "", palette.text_muted, prompt.entered);
            // Drawn above the submit button, so a refusal made in this frame shows up the next
            // time the prompt is drawn.
            if (!prompt.error.empty()) {
                muted_line(prompt.error, palette.danger);
                widgets.record_last_item("text", "Prompt error", true, prompt.error);
            }
            vertical_space(16);
            const ImVec2 row = ImGui::GetCursorScreenPos();
            const float right = row.x + ImGui::GetContentRegionAvail().x;
            const float submit_width = button_width(texts::kSubmit);
            const float spacing = ImGui::GetStyle().ItemSpacing.x;
            // Laid out from the right edge. With the edge at 400, a submit width of 130, spacing 8
            // and a Cancel width of 80, Cancel starts at 182 and submit at 270.
            ImGui::SetCursorScreenPos(ImVec2(right - submit_width - spacing - button_width("Cancel"), row.y));
            if (widgets::action_button(widgets, "Cancel", widgets::secondary_button(palette))) {
                outcome = window::PromptClosed{};
            }
            ImGui::SetCursorScreenPos(ImVec2(right - submit_width, row.y));
            // The condition is read once here, so submitting, which empties the field, doesn't
            // unbalance the BeginDisabled and EndDisabled pair. After a refusal the button stays
            // disabled until something is typed again.
            ImGui::BeginDisabled(prompt.entered.empty());
            if (widgets::action_button(widgets, texts::kSubmit, widgets::primary_button(palette))) {
                outcome = submit_password_prompt(prompt);
            }
            ImGui::EndDisabled();
        },
        [&](bool close_requested) {
            // A close request counts only while no button has decided, so it can't replace a
            // submitted password with PromptClosed. The returned bool tells whether the prompt is
            // finished.
            if (close_requested && std::holds_alternative<window::PromptStillOpen>(outcome)) {
                outcome = window::PromptClosed{};
            }
            return !std::holds_alternative<window::PromptStillOpen>(outcome);
        });
    return outcome;
}

void access_password_section(widgets::WidgetRegistry& widgets, HomeSettingsForm& form, const theme::Palette& palette) {
    ImGui::PushID("access-password");
    // The field's title and hint are the section's label and explanation.
    widgets::password_field(widgets, texts::kLabel, palette, access_password_explanation(form.home.access_password),
                            palette.text_muted, form.new_password);
    // Offered for an unreadable password as well as a saved one. Once cleared, the state is
    // PasswordNotSaved, so the link is gone and the explanation changes on the next draw.
    if (!std::holds_alternative<PasswordNotSaved>(form.home.access_password)) {
        if (widgets::text_link(widgets, texts::kClear, palette)) {
            form.home.access_password = PasswordNotSaved{};  // the saved text zeroes itself
            form.new_password.clear();
            // ImGui keeps its own copy of the text of a field being edited, and clearing
            // `new_password` alone doesn't reach it.
            widgets::forget_text_edit_state();
        }
    }
    ImGui::PopID();
}

}  // namespace korvane::mesh_vpn::ui::connections
