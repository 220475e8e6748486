#include "mesh_vpn/ui/widgets/view_widgets.hpp"

#include "mesh_vpn/ui/theme/fonts.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace korvane::mesh_vpn::ui::widgets {

namespace {

using theme::font_or_current;
using theme::fonts;
using theme::straight_alpha;

// Ids of blocks: the text's bytes, then a tag of the block's own.
struct ScopedId {
    explicit ScopedId(std::string_view text) { ImGui::PushID(text.data(), text.data() + text.size()); }
    ~ScopedId() { ImGui::PopID(); }
    ScopedId(const ScopedId&) = delete;
    ScopedId& operator=(const ScopedId&) = delete;
};

struct ScopedFont {
    explicit ScopedFont(ImFont* font) { ImGui::PushFont(font_or_current(font)); }
    ~ScopedFont() { ImGui::PopFont(); }
    ScopedFont(const ScopedFont&) = delete;
    ScopedFont& operator=(const ScopedFont&) = delete;
};

void plain_label(std::string_view text, Color32 colour) {
    ImGui::PushStyleColor(ImGuiCol_Text, straight_alpha(colour));
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
}

void wrapping_label(std::string_view text, Color32 colour) {
    ImGui::PushTextWrapPos(0.0F);
    plain_label(text, colour);
    ImGui::PopTextWrapPos();
}

// A shadow as expanded rounded rectangles of falling alpha.
void paint_shadow(ImDrawList& painter, ImVec2 min, ImVec2 max, float rounding, const theme::Shadow& shadow) {
    const int steps = std::max(1, static_cast<int>(std::ceil(shadow.blur)));
    const float alpha = static_cast<float>((shadow.color >> IM_COL32_A_SHIFT) & 0xFF);
    const ImVec2 offset = shadow.offset;
    for (int i = steps; i >= 1; --i) {
        const float grow = shadow.spread + static_cast<float>(i) * shadow.blur / static_cast<float>(steps) / 2.0F;
        const float share = 1.0F - static_cast<float>(i - 1) / static_cast<float>(steps);
        const auto a = static_cast<Color32>(std::lround(alpha * share / static_cast<float>(steps) * 2.0F));
        const Color32 colour = (shadow.color & ~IM_COL32_A_MASK) | (std::min<Color32>(a, 255) << IM_COL32_A_SHIFT);
        painter.AddRectFilled(ImVec2(min.x + offset.x - grow, min.y + offset.y - grow),
                              ImVec2(max.x + offset.x + grow, max.y + offset.y + grow), colour, rounding + grow);
    }
}

// Places the next item `gap` points below the last one (in place of the
// item spacing).
void gap_below_last(float gap) {
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, ImGui::GetItemRectMax().y + gap));
}

void record_rect(WidgetRegistry& widgets, std::string_view role, std::string_view label, ImVec2 min, ImVec2 max,
                 std::string_view value = {}) {
    widgets.record({std::string(role),
                    std::string(label),
                    {min.x, min.y, max.x - min.x, max.y - min.y},
                    !(ImGui::GetItemFlags() & ImGuiItemFlags_Disabled),
                    std::string(value)});
}

// Hover and press of a filled button: the fill mixed toward the text.
Color32 feedback(Color32 fill, Color32 towards, bool hovered, bool held) {
    if (held) return theme::lerp_color32(fill, towards, 0.16F);
    if (hovered) return theme::lerp_color32(fill, towards, 0.08F);
    return fill;
}

// Byte offset of the character after the first `characters` ones.
std::size_t utf8_prefix(const char* text, std::size_t bytes, std::size_t characters) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == characters) return i;
            ++count;
        }
    }
    return bytes;
}

// Keeps at most 256 characters in the input as it is edited.
int limit_characters(ImGuiInputTextCallbackData* data) {
    const auto bytes = static_cast<std::size_t>(data->BufTextLen);
    const std::size_t keep = utf8_prefix(data->Buf, bytes, SecretText::kMaxCharacters);
    if (keep < bytes) data->DeleteChars(static_cast<int>(keep), static_cast<int>(bytes - keep));
    return 0;
}

// ImGui keeps the edited text in its own state (wide and UTF-8 copies, the
// text at activation, the undo stack): zeroed once the field lets go.
void forget_edit_state(ImGuiID id) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiInputTextState& state = g.InputTextState;
    if (state.ID != id) return;
    auto wipe = [](auto& vector) {
        if (!vector.empty()) std::memset(vector.Data, 0, static_cast<std::size_t>(vector.size_in_bytes()));
    };
    wipe(state.TextW);
    wipe(state.TextA);
    wipe(state.InitialTextA);
    std::memset(&state.Stb.undostate, 0, sizeof state.Stb.undostate);
    state.CurLenA = 0;
    state.CurLenW = 0;
    state.ID = 0;
}

}  // namespace

FrameStyle card_style(const Palette& p) {
    return {.margin_left = 20,
            .margin_right = 20,
            .margin_top = 20,
            .margin_bottom = 20,
            .fill = p.surface,
            .stroke_width = 1,
            .stroke = p.border,
            .rounding = 24,
            .shadow = true};
}

FrameStyle modal_frame_style(const Palette& p) {
    FrameStyle style = card_style(p);
    style.margin_left = style.margin_right = style.margin_top = style.margin_bottom = 22;
    return style;
}

FrameStyle notice_style(const Palette& c) {
    return {.margin_left = 16,
            .margin_right = 16,
            .margin_top = 16,
            .margin_bottom = 16,
            .fill = c.danger_wash,
            .stroke_width = 1,
            .stroke = theme::lerp_color32(c.danger_wash, c.danger, 0.45F),
            .rounding = 24,
            .shadow = false};
}

void ui_frame_scope(const FrameStyle& style, const std::function<void()>& content) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImDrawList& painter = *window->DrawList;
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const float inset_left = style.margin_left + style.stroke_width;
    const float inset_right = style.margin_right + style.stroke_width;
    const float inset_top = style.margin_top + style.stroke_width;
    const float inset_bottom = style.margin_bottom + style.stroke_width;

    // A splitter of the frame's own, so frames nest (a notice in a card).
    ImDrawListSplitter layers;
    layers.Split(&painter, 2);
    layers.SetCurrentChannel(&painter, 1);
    // The content's area: the work rectangle narrowed for its time.
    const ImRect saved_work = window->WorkRect;
    const ImRect saved_content = window->ContentRegionRect;
    const float saved_indent = window->DC.Indent.x;
    const float right = start.x + width - inset_right;
    window->WorkRect.Max.x = right;
    window->ContentRegionRect.Max.x = right;
    ImGui::SetCursorScreenPos(ImVec2(start.x + inset_left, start.y + inset_top));
    ImGui::BeginGroup();
    window->DC.Indent.x = start.x + inset_left - window->Pos.x + window->Scroll.x;
    ImGui::PushTextWrapPos(right - window->Pos.x + window->Scroll.x);
    content();
    ImGui::PopTextWrapPos();
    window->DC.Indent.x = saved_indent;
    ImGui::EndGroup();
    window->WorkRect = saved_work;
    window->ContentRegionRect = saved_content;
    const float content_bottom = ImGui::GetItemRectMax().y;

    const ImVec2 min = start;
    const ImVec2 max(start.x + width, content_bottom + inset_bottom);
    layers.SetCurrentChannel(&painter, 0);
    if (style.shadow) paint_shadow(painter, min, max, style.rounding, style.shadow_style);
    painter.AddRectFilled(min, max, straight_alpha(style.fill), style.rounding);
    if (style.stroke_width > 0) {
        const float half = style.stroke_width / 2.0F;
        painter.AddRect(ImVec2(min.x + half, min.y + half), ImVec2(max.x - half, max.y - half),
                        straight_alpha(style.stroke), style.rounding, 0, style.stroke_width);
    }
    layers.Merge(&painter);
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, max.y - min.y));
}

FrameResponse ui_frame_scope(std::string_view id, ImVec2 size, Color32 fill, float stroke_width, Color32 stroke,
                             float rounding, const std::function<void()>& content) {
    ScopedId scope(id);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 max(min.x + size.x, min.y + size.y);
    FrameResponse response;
    response.clicked = ImGui::InvisibleButton("frame", size);
    response.hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenOverlapped);
    ImGui::SetItemAllowOverlap();  // the content's own widgets take their clicks
    ImDrawList& painter = *ImGui::GetWindowDrawList();
    painter.AddRectFilled(min, max, straight_alpha(fill), rounding);
    if (stroke_width > 0) {
        const float half = stroke_width / 2.0F;
        painter.AddRect(ImVec2(min.x + half, min.y + half), ImVec2(max.x - half, max.y - half), straight_alpha(stroke),
                        rounding, 0, stroke_width);
    }
    ImGui::SetCursorScreenPos(min);
    ImGui::PushClipRect(min, max, true);
    ImGui::BeginGroup();
    content();
    ImGui::EndGroup();
    ImGui::PopClipRect();
    ImGui::SetCursorScreenPos(min);
    ImGui::Dummy(size);
    return response;
}

void card(WidgetRegistry& widgets, const Palette& palette, const Content& content) {
    ui_frame_scope(card_style(palette), content);
    widgets.record_last_item("card", "");
}

void modal_frame(WidgetRegistry& widgets, const Palette& palette, const Content& content) {
    ui_frame_scope(modal_frame_style(palette), content);
    widgets.record_last_item("modal-frame", "");
}

void notice_box(WidgetRegistry& widgets, std::string_view text, const Palette& colours) {
    ui_frame_scope(notice_style(colours), [&] { wrapping_label(text, colours.danger_text); });
    widgets.record_last_item("notice", "Notice", true, text);
}

void section_heading(WidgetRegistry& widgets, std::string_view title, std::string_view description,
                     Color32 title_colour, Color32 description_colour) {
    {
        ScopedFont font(fonts().title);
        wrapping_label(title, title_colour);
    }
    const ImVec2 title_min = ImGui::GetItemRectMin();
    wrapping_label(description, description_colour);
    record_rect(widgets, "heading", title, title_min, ImGui::GetItemRectMax(), description);
}

bool text_link(WidgetRegistry& widgets, std::string_view text, const Palette& palette) {
    ScopedId id(text);
    ScopedFont font(fonts().link);
    ImFont* f = ImGui::GetFont();
    const ImVec2 size = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, text.data(), text.data() + text.size());
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton("text-link", ImVec2(std::max(size.x, 1.0F), size.y));
    ImGui::GetWindowDrawList()->AddText(f, f->FontSize, at, straight_alpha(palette.accent_strong), text.data(),
                                        text.data() + text.size());
    widgets.record_last_item("link", text, !(ImGui::GetItemFlags() & ImGuiItemFlags_Disabled));
    return clicked;
}

void SecretText::assign(std::string_view text) {
    clear();
    const std::size_t keep = utf8_prefix(text.data(), std::min(text.size(), kCapacity - 1), kMaxCharacters);
    std::memcpy(buffer_.data(), text.data(), keep);
}

SecretText::SecretText(SecretText&& other) noexcept {
    std::memcpy(buffer_.data(), other.buffer_.data(), buffer_.size());
    other.clear();
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        clear();
        std::memcpy(buffer_.data(), other.buffer_.data(), buffer_.size());
        other.clear();
    }
    return *this;
}

void SecretText::clear() {
    // Through a volatile pointer, so the zeroing is not optimised away.
    volatile char* bytes = buffer_.data();
    for (std::size_t i = 0; i < buffer_.size(); ++i)
        bytes[i] = 0;
}

std::size_t SecretText::size() const {
    return ::strnlen(buffer_.data(), buffer_.size());
}

bool password_field(WidgetRegistry& widgets, std::string_view title, const Palette& palette, std::string_view hint,
                    Color32 hint_colour, SecretText& text) {
    ScopedId id(title);
    {
        ScopedFont font(fonts().label);
        plain_label(title, palette.text_muted);
    }
    gap_below_last(3);
    {
        ScopedFont font(fonts().small);
        wrapping_label(hint, hint_colour);
    }
    gap_below_last(4);
    const float width = ImGui::GetContentRegionAvail().x;
    // The input is centred in a 48-point area: its padding fills the rest.
    const float line = ImGui::GetFontSize();
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, std::max(10.0F, (48 - line) / 2.0F)));
    ImGui::SetNextItemWidth(width);
    const bool changed =
        ImGui::InputText("##password", text.data(), SecretText::kCapacity,
                         ImGuiInputTextFlags_Password | ImGuiInputTextFlags_CallbackEdit, limit_characters);
    ImGui::PopStyleVar();
    const ImGuiID input_id = ImGui::GetItemID();
    if (ImGui::IsItemDeactivated()) forget_edit_state(input_id);
    // Nothing of the text reaches the registry but its length.
    widgets.record_last_item("password", title, !(ImGui::GetItemFlags() & ImGuiItemFlags_Disabled));
    gap_below_last(8);
    ImGui::Dummy(ImVec2(0, 0));
    return changed;
}

void forget_text_edit_state() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    const ImGuiID id = g.InputTextState.ID;
    if (id == 0) return;
    if (g.ActiveId == id) ImGui::ClearActiveID();
    forget_edit_state(id);
}

std::size_t utf8_length(std::string_view text) {
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

namespace {

// Keeps at most `UserData`'s number of characters as the text is edited.
int limit_to(ImGuiInputTextCallbackData* data) {
    const auto most = *static_cast<const std::size_t*>(data->UserData);
    const auto bytes = static_cast<std::size_t>(data->BufTextLen);
    const std::size_t keep = utf8_prefix(data->Buf, bytes, most);
    if (keep < bytes) data->DeleteChars(static_cast<int>(keep), static_cast<int>(bytes - keep));
    return 0;
}

}  // namespace

bool text_field(WidgetRegistry& widgets, std::string_view id, const Palette& palette, std::string_view hint,
                std::string& text, std::size_t max_characters, int lines) {
    ScopedId scope(id);
    const float width = ImGui::GetContentRegionAvail().x;
    // ImGui edits a buffer of its own size: room for the limit's characters
    // of up to 4 bytes each, filled from `text` every frame.
    std::vector<char> buffer(max_characters * 4 + 1, '\0');
    std::memcpy(buffer.data(), text.data(), std::min(text.size(), buffer.size() - 1));
    bool changed = false;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, 10));
    if (lines <= 1) {
        const std::string hint_text(hint);
        ImGui::SetNextItemWidth(width);
        changed = ImGui::InputTextWithHint("##field", hint_text.c_str(), buffer.data(), buffer.size(),
                                           ImGuiInputTextFlags_CallbackEdit, limit_to, &max_characters);
    } else {
        const float height = ImGui::GetTextLineHeight() * static_cast<float>(lines) + 20;
        changed = ImGui::InputTextMultiline("##field", buffer.data(), buffer.size(), ImVec2(width, height),
                                            ImGuiInputTextFlags_CallbackEdit, limit_to, &max_characters);
        if (buffer[0] == '\0' && !ImGui::IsItemActive()) {
            const ImVec2 at(ImGui::GetItemRectMin().x + 12, ImGui::GetItemRectMin().y + 10);
            ImGui::GetWindowDrawList()->AddText(at, straight_alpha(palette.text_muted), hint.data(),
                                                hint.data() + hint.size());
        }
    }
    ImGui::PopStyleVar();
    if (changed) text.assign(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
    widgets.record_last_item("field", id, !(ImGui::GetItemFlags() & ImGuiItemFlags_Disabled),
                             std::to_string(utf8_length(text)));
    return changed;
}

void spinner_line(WidgetRegistry& widgets, const Palette& palette, std::string_view text, bool still) {
    const float size = ImGui::GetTextLineHeight();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, size));
    const ImVec2 centre(at.x + size / 2, at.y + size / 2);
    const float radius = size * 0.4F;
    const float start = still ? 0.0F : static_cast<float>(ImGui::GetTime()) * 6.0F;
    ImDrawList& painter = *ImGui::GetWindowDrawList();
    painter.PathArcTo(centre, radius, start, start + 4.5F, 24);
    painter.PathStroke(straight_alpha(palette.accent), 0, 2.0F);
    ImGui::SameLine();
    plain_label(text, palette.text_muted);
    record_rect(widgets, "progress", text, at, ImGui::GetItemRectMax());
}

ButtonStyle primary_button(const Palette& p) {
    return {p.accent, p.on_accent, 0, 0};
}
ButtonStyle secondary_button(const Palette& p) {
    return {p.surface, p.text, 1, p.border};
}
ButtonStyle danger_outline_button(const Palette& p) {
    return {p.surface, p.danger, 1, p.border};
}
ButtonStyle danger_button(const Palette& p) {
    return {p.danger, p.on_accent, 0, 0};
}

bool action_button(WidgetRegistry& widgets, std::string_view label, const ButtonStyle& style) {
    ScopedId id(label);
    ScopedFont font(fonts().button);
    ImFont* f = ImGui::GetFont();
    const ImGuiStyle& imgui_style = ImGui::GetStyle();
    const ImVec2 text = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, label.data(), label.data() + label.size());
    const ImVec2 size(std::max(kButtonMinWidth, std::ceil(text.x + imgui_style.FramePadding.x * 2)),
                      std::max(kButtonHeight, std::ceil(text.y + imgui_style.FramePadding.y * 2)));
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton("action", size);
    const bool hovered = ImGui::IsItemHovered();
    const bool held = ImGui::IsItemActive();
    const ImVec2 max(min.x + size.x, min.y + size.y);
    ImDrawList& painter = *ImGui::GetWindowDrawList();
    const float alpha = imgui_style.Alpha;  // the disabled look dims through Alpha
    const Color32 fill = theme::faded(straight_alpha(feedback(style.fill, style.label, hovered, held)), alpha);
    painter.AddRectFilled(min, max, fill, 14);
    if (style.stroke_width > 0) {
        const float half = style.stroke_width / 2.0F;
        painter.AddRect(ImVec2(min.x + half, min.y + half), ImVec2(max.x - half, max.y - half),
                        theme::faded(straight_alpha(style.stroke), alpha), 14, 0, style.stroke_width);
    }
    if (ImGui::IsItemFocused() && ImGui::GetCurrentContext()->NavDisableHighlight == false) {
        ImGui::RenderNavHighlight(ImRect(min, max), ImGui::GetItemID());
    }
    const ImVec2 at(std::round(min.x + (size.x - text.x) / 2), std::round(min.y + (size.y - text.y) / 2));
    painter.PushClipRect(min, max, true);
    painter.AddText(f, f->FontSize, at, theme::faded(straight_alpha(style.label), alpha), label.data(),
                    label.data() + label.size());
    painter.PopClipRect();
    widgets.record_last_item("button", label, !(ImGui::GetItemFlags() & ImGuiItemFlags_Disabled));
    return clicked;
}

void setting_row(WidgetRegistry& widgets, float label_width, const Content& left,
                 const std::function<void(RowRight)>& right) {
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float available = ImGui::GetContentRegionAvail().x;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImRect saved_work = window->WorkRect;
    window->WorkRect.Max.x = start.x + label_width;
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(start.x + label_width - window->Pos.x + window->Scroll.x);
    left();
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    window->WorkRect = saved_work;
    const float h = ImGui::GetItemRectSize().y;
    const float row_height = std::max(h, 48.0F);
    const ImVec2 right_min(start.x + label_width, start.y);
    ImGui::SetCursorScreenPos(right_min);
    ImGui::BeginGroup();
    right(RowRight{start.x + available, start.y + row_height / 2});
    ImGui::EndGroup();
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(available, row_height));
    widgets.record_last_item("row", "");
}

void setting_label(WidgetRegistry& widgets, const Palette& palette, std::string_view title,
                   std::string_view description) {
    section_heading(widgets, title, description, palette.text, palette.text_muted);
}

void page_body(WidgetRegistry& widgets, float top_offset, const Content& content) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, ImGui::GetStyle().ItemSpacing.y));
    ImGui::Dummy(ImVec2(0, std::round(top_offset * 32.0F) / 32.0F));
    ImGui::BeginGroup();
    content();
    ImGui::EndGroup();
    ImGui::PopStyleVar();
    widgets.record_last_item("page", "");
}

void legend_row(WidgetRegistry& widgets, Color32 series_colour, std::string_view label, std::string_view value) {
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float available = ImGui::GetContentRegionAvail().x;
    // The swatch sits on the middle of the text line.
    const float line = ImGui::GetTextLineHeight();
    ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + (line - 8) / 2));
    ImGui::Dummy(ImVec2(14, 8));
    const ImVec2 swatch_min = ImGui::GetItemRectMin();
    ImGui::SetCursorScreenPos(ImVec2(start.x, start.y));
    ImGui::Dummy(ImVec2(14, line));
    const float middle = swatch_min.y + 4;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(swatch_min.x, middle), ImVec2(swatch_min.x + 14, middle),
                                        straight_alpha(series_colour), 2);
    ImGui::SameLine();
    ImGui::TextUnformatted(label.data(), label.data() + label.size());
    ImGui::SameLine();
    const float value_width = ImGui::CalcTextSize(value.data(), value.data() + value.size(), false).x;
    ImGui::SetCursorScreenPos(ImVec2(std::max(ImGui::GetCursorScreenPos().x, start.x + available - value_width),
                                     ImGui::GetCursorScreenPos().y));
    ImGui::TextUnformatted(value.data(), value.data() + value.size());
    record_rect(widgets, "legend", label, start, ImVec2(start.x + available, ImGui::GetItemRectMax().y), value);
}

std::vector<float> slotted_code_layout(std::string_view text, float slot_width, float glyph_width) {
    std::vector<float> offsets;
    const float spare = slot_width - glyph_width;
    float x = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
        if (offsets.empty()) {
            x += spare / 2;
        } else if (i == 4) {
            x += spare + 16;
        } else {
            x += spare + 6;
        }
        offsets.push_back(x);
        x += glyph_width;
    }
    return offsets;
}

void draw_slotted_code(ImDrawList& painter, ImVec2 origin, std::string_view text, float slot_width, float glyph_width,
                       ImFont* font, Color32 colour) {
    ImFont* f = font_or_current(font);
    const std::vector<float> offsets = slotted_code_layout(text, slot_width, glyph_width);
    std::size_t character = 0;
    for (std::size_t i = 0; i < text.size() && character < offsets.size();) {
        std::size_t end = i + 1;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            ++end;
        painter.AddText(f, f->FontSize, ImVec2(origin.x + offsets[character], origin.y), straight_alpha(colour),
                        text.data() + i, text.data() + end);
        ++character;
        i = end;
    }
}

void hover_tooltip(WidgetRegistry& widgets, std::string_view text) {
    if (!ImGui::IsItemHovered()) return;
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kTooltipWidth);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    widgets.record_last_item("tooltip", text);
    ImGui::EndTooltip();
}

}  // namespace korvane::mesh_vpn::ui::widgets
