#include "mesh_vpn/ui/pairing/verification/verification_code.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "mesh_vpn/ui/theme/fonts.hpp"
#include "mesh_vpn/ui/widgets/view_widgets.hpp"

namespace korvane::mesh_vpn::ui::home_pairing {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// While the field is being edited, what ImGui pastes into it: the digits an
// insertion would keep, so that a paste never overflows the 8 places and a
// long text counts by its first 3,072 bytes only.
struct ClipboardFilter {
    const char* (*original)(void*) = nullptr;
    void* original_data = nullptr;
    ImGuiID field = 0;
    std::string_view digits;
    std::string filtered;
};

const char* filtered_clipboard(void* data) {
    auto* filter = static_cast<ClipboardFilter*>(data);
    const char* text = filter->original ? filter->original(filter->original_data) : nullptr;
    // A paste replaces the selection: its places are free.
    std::size_t kept = filter->digits.size();
    if (const ImGuiInputTextState* state = ImGui::GetInputTextState(filter->field)) {
        const auto selected = static_cast<std::size_t>(std::abs(state->Stb.select_end - state->Stb.select_start));
        kept -= std::min(kept, selected);
    }
    filter->filtered =
        code_digits_to_insert(filter->digits.substr(0, kept), text ? std::string_view(text) : std::string_view());
    return filter->filtered.c_str();
}

int digits_only(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag == ImGuiInputTextFlags_CallbackCharFilter) {
        return data->EventChar < 0x80 && is_digit(static_cast<char>(data->EventChar)) ? 0 : 1;
    }
    return 0;
}

}  // namespace

std::string code_digits_to_insert(std::string_view digits, std::string_view text) {
    std::string kept;
    if (digits.size() >= kCodeDigits) return kept;
    const std::size_t room = kCodeDigits - digits.size();
    const std::string_view scanned = text.substr(0, std::min(text.size(), kMaxInsertedBytes));
    for (const char c : scanned) {
        if (kept.size() == room) break;
        if (is_digit(c)) kept.push_back(c);
    }
    return kept;
}

std::size_t insert_code_digits(std::string& digits, std::size_t position, std::string_view text) {
    const std::string kept = code_digits_to_insert(digits, text);
    if (kept.empty()) return 0;
    digits.insert(std::min(position, digits.size()), kept);
    return kept.size();
}

void delete_code_digits(std::string& digits, std::size_t start, std::size_t end) {
    start = std::min(start, digits.size());
    end = std::clamp(end, start, digits.size());
    digits.erase(start, end - start);
}

float code_box_width(float available_width) {
    return std::clamp((available_width - 52.0F) / 8.0F, 18.0F, 44.0F);
}

float code_field_width(float box_width) {
    return 8 * box_width + 52;
}

float code_box_left(std::size_t index, float box_width) {
    return static_cast<float>(index) * (box_width + 6) + (index >= 4 ? 10.0F : 0.0F);
}

std::array<CodeBoxStyle, kCodeDigits> code_box_styles(const VerificationInput& input, bool focused, std::size_t cursor,
                                                      const theme::Palette& palette) {
    std::array<CodeBoxStyle, kCodeDigits> styles{};
    for (std::size_t i = 0; i < kCodeDigits; ++i) {
        const bool marked = focused && i == cursor;
        styles[i].stroke_width = marked ? 2.0F : 1.0F;
        if (input.mismatch) {
            styles[i].stroke = palette.danger;
        } else {
            styles[i].stroke = marked ? palette.accent : palette.border;
        }
    }
    return styles;
}

bool draw_verification_code_view(VerificationInput& input, widgets::WidgetRegistry& widgets,
                                 const theme::Palette& palette) {
    ImGui::PushStyleColor(ImGuiCol_Text, theme::straight_alpha(palette.text_muted));
    ImGui::TextUnformatted(kVerificationCaption.data(), kVerificationCaption.data() + kVerificationCaption.size());
    ImGui::PopStyleColor();

    const float w = code_box_width(ImGui::GetContentRegionAvail().x);
    const float width = code_field_width(w);
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    ImDrawList& painter = *ImGui::GetWindowDrawList();
    // The boxes go beneath the field, which is drawn first.
    painter.ChannelsSplit(2);
    painter.ChannelsSetCurrent(1);

    ImFont* font = theme::font_or_current(theme::fonts().monospace_code);
    const float font_size = std::min(w, 26.0F);
    std::array<char, kCodeDigits + 1> buffer{};
    std::memcpy(buffer.data(), input.digits.data(), std::min(input.digits.size(), kCodeDigits));

    const ImGuiID id =
        ImGui::GetID(kVerificationFieldId.data(), kVerificationFieldId.data() + kVerificationFieldId.size());
    const bool active_before = ImGui::GetActiveID() == id;
    ImGuiIO& io = ImGui::GetIO();
    // Only this field can paste while it is drawn (it may become active in
    // this very frame).
    ClipboardFilter filter{io.GetClipboardTextFn, io.ClipboardUserData, id, input.digits, {}};
    io.GetClipboardTextFn = filtered_clipboard;
    io.ClipboardUserData = &filter;
    if (input.focus_pending) {
        // An active field keeps its own copy of the text: let it go, so it
        // takes the digits as they are now (emptied for a new comparison).
        if (active_before) ImGui::ClearActiveID();
        ImGui::SetKeyboardFocusHere();
        input.focus_pending = false;
    }
    ImGui::PushStyleColor(ImGuiCol_Text, 0);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, 0);
    ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, theme::straight_alpha(palette.accent_wash));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0F);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, std::max(0.0F, (kCodeBoxHeight - font_size) / 2)));
    ImGui::PushFont(font);
    ImGui::SetNextItemWidth(width);
    const std::string label = "##" + std::string(kVerificationFieldId);
    const bool changed = ImGui::InputText(label.c_str(), buffer.data(), buffer.size(),
                                          ImGuiInputTextFlags_CallbackCharFilter, digits_only);
    ImGui::PopFont();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(3);
    const bool active_now = ImGui::IsItemActive();
    const bool deactivated = ImGui::IsItemDeactivated();
    io.GetClipboardTextFn = filter.original;
    io.ClipboardUserData = filter.original_data;

    if (changed) {
        input.digits.assign(buffer.data());
        input.mismatch = false;
    }
    std::size_t cursor = input.digits.size();
    if (active_now) {
        if (const ImGuiInputTextState* state = ImGui::GetInputTextState(id)) {
            cursor = static_cast<std::size_t>(std::max(0, state->GetCursorPos()));
        }
    }
    widgets.record_last_item("field", kVerificationFieldId, true, input.digits);

    painter.ChannelsSetCurrent(0);
    const auto styles = code_box_styles(input, active_now, cursor, palette);
    for (std::size_t i = 0; i < kCodeDigits; ++i) {
        const ImVec2 min(origin.x + code_box_left(i, w), origin.y);
        const ImVec2 max(min.x + w, min.y + kCodeBoxHeight);
        painter.AddRectFilled(min, max, theme::straight_alpha(palette.field), 10);
        painter.AddRect(min, max, theme::straight_alpha(styles[i].stroke), 10, 0, styles[i].stroke_width);
        widgets.record({.role = "code-box",
                        .label = std::to_string(i),
                        .rect = {min.x, min.y, w, kCodeBoxHeight},
                        .value = fmt::format("{:08x}", styles[i].stroke)});
    }
    painter.ChannelsSetCurrent(1);
    const float glyph = font->CalcTextSizeA(font_size, FLT_MAX, 0, "0").x;
    // Each digit in the middle of its box.
    const std::vector<float> offsets = widgets::slotted_code_layout(input.digits, w, glyph);
    const float top = origin.y + (kCodeBoxHeight - font_size) / 2;
    for (std::size_t i = 0; i < offsets.size() && i < input.digits.size(); ++i) {
        painter.AddText(font, font_size, ImVec2(origin.x + offsets[i], top), theme::straight_alpha(palette.text),
                        input.digits.data() + i, input.digits.data() + i + 1);
    }
    painter.ChannelsMerge();
    ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + kCodeBoxHeight));
    ImGui::Dummy(ImVec2(width, 0));

    if (input.mismatch) {
        ImGui::Dummy(ImVec2(0, 6));
        ImGui::PushStyleColor(ImGuiCol_Text, theme::straight_alpha(palette.danger));
        ImGui::PushTextWrapPos(0.0F);
        ImGui::TextUnformatted(kMismatchText.data(), kMismatchText.data() + kMismatchText.size());
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
        widgets.record_last_item("text", kMismatchText);
    }

    const bool enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                       ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
    return input.digits.size() == kCodeDigits && (active_before || active_now || deactivated) && enter;
}

}  // namespace korvane::mesh_vpn::ui::home_pairing
