// The building blocks every screen of the window draws with: card and
// modal frames, notice box, section heading, text link, password field,
// action buttons, setting row, page body, legend row, the slotted code
// layout and tooltips. Each block records itself in the widget registry.
//
// Text from outside (names from peers, files and QR codes) is never a
// format string or an ImGui label: blocks draw it unformatted and build
// their ids from PushID of the text plus a fixed tag, so "%n" or "##x" in a
// name changes neither what is drawn nor an id.
#pragma once

#include "mesh_vpn/ui/theme/palette.hpp"
#include "mesh_vpn/ui/widgets/widget_registry.hpp"

#include <imgui.h>

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::mesh_vpn::ui::widgets {

using theme::Color32;
using theme::Palette;

// A frame around content: margin, fill, stroke, rounding and shadow.
struct FrameStyle {
    float margin_left = 0;
    float margin_right = 0;
    float margin_top = 0;
    float margin_bottom = 0;
    Color32 fill = 0;
    float stroke_width = 0;
    Color32 stroke = 0;
    float rounding = 0;
    bool shadow = false;
    theme::Shadow shadow_style{};
};

FrameStyle card_style(const Palette& palette);
FrameStyle modal_frame_style(const Palette& palette);
FrameStyle notice_style(const Palette& colours);

// Paints `style` behind what `content` draws, at the full available width;
// the content's area is that width less the margins and the stroke.
void ui_frame_scope(const FrameStyle& style, const std::function<void()>& content);

using Content = std::function<void()>;

struct FrameResponse {
    bool hovered = false;
    bool clicked = false;
};
// A frame of a fixed size at the cursor: fill, outline and rounding behind
// the content (drawn from the frame's top left, clipped to it), and whether
// the pointer is over it or clicked it. `id` names the frame among its
// siblings (ImGui's PushID of it plus a fixed tag).
FrameResponse ui_frame_scope(std::string_view id, ImVec2 size, Color32 fill, float stroke_width, Color32 stroke,
                             float rounding, const std::function<void()>& content);

// The Home cards, settings groups, the identities panel, the Files cards.
void card(WidgetRegistry& widgets, const Palette& palette, const Content& content);
// The frame of the window's modal dialogs (inside their modal container).
void modal_frame(WidgetRegistry& widgets, const Palette& palette, const Content& content);
// A danger-toned notice: `colours` is the palette or a copy with another
// tone in `danger`, `danger_wash` and `danger_text`.
void notice_box(WidgetRegistry& widgets, std::string_view text, const Palette& colours);
void section_heading(WidgetRegistry& widgets, std::string_view title, std::string_view description,
                     Color32 title_colour, Color32 description_colour);
// True when clicked.
bool text_link(WidgetRegistry& widgets, std::string_view text, const Palette& palette);

// Text kept for a password field: at most 256 characters, its bytes zeroed
// whenever it is replaced, cleared or dropped.
class SecretText {
public:
    static constexpr std::size_t kMaxCharacters = 256;
    // Room for 256 characters of up to 4 UTF-8 bytes and the terminator.
    static constexpr std::size_t kCapacity = kMaxCharacters * 4 + 1;

    SecretText() = default;
    ~SecretText() { clear(); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    // A move copies the bytes and zeroes them at the source.
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;

    // Replaces the text (cut at 256 characters); the old bytes are zeroed.
    void assign(std::string_view text);
    void clear();
    std::string_view view() const { return {buffer_.data(), size()}; }
    std::size_t size() const;
    bool empty() const { return buffer_[0] == '\0'; }

    char* data() { return buffer_.data(); }
    const char* data() const { return buffer_.data(); }

private:
    std::array<char, kCapacity> buffer_{};
};

// The Home access password field: title, hint, a masked single-line input
// 48 high at the full width, 8 points of space. True when the text changed.
bool password_field(WidgetRegistry& widgets, std::string_view title, const Palette& palette, std::string_view hint,
                    Color32 hint_colour, SecretText& text);

// An edited text of at most `max_characters` characters (UTF-8 aware):
// input past the limit is cut as it arrives. `lines` 1 draws a one-line
// field, more a multi-line field that tall. `hint` shows, muted, while the
// text is empty. Recorded as a "field" under `id`, its value the number of
// characters. True when the text changed.
bool text_field(WidgetRegistry& widgets, std::string_view id, const Palette& palette, std::string_view hint,
                std::string& text, std::size_t max_characters, int lines);

// Zeroes ImGui's own copies of the text being edited (its wide and UTF-8
// buffers, the text at activation, the undo stack) and lets the field go.
// Fields call it when they lose focus; modals holding secrets call it when
// they close, as a field that disappears never loses focus.
void forget_text_edit_state();

// The number of characters (UTF-8 scalar values) of `text`.
std::size_t utf8_length(std::string_view text);

// A small turning spinner and `text` beside it. With `still` the spinner
// stands (reduced motion). Recorded as a "progress" line.
void spinner_line(WidgetRegistry& widgets, const Palette& palette, std::string_view text, bool still);

struct ButtonStyle {
    Color32 fill;
    Color32 label;
    float stroke_width;
    Color32 stroke;
};
ButtonStyle primary_button(const Palette& palette);
ButtonStyle secondary_button(const Palette& palette);
ButtonStyle danger_outline_button(const Palette& palette);
ButtonStyle danger_button(const Palette& palette);

inline constexpr float kButtonMinWidth = 108;
inline constexpr float kButtonHeight = 48;

// A framed button at least 108 × 48; true when clicked. A disabled area
// (ImGui::BeginDisabled) shows it disabled and ignores clicks.
bool action_button(WidgetRegistry& widgets, std::string_view label, const ButtonStyle& style);

// A row of at least 48 points: `left` in a column exactly `label_width`
// wide, `right` right-aligned and centred vertically in the rest. `right`
// gets the right edge's x and the row's centre y; it places its controls
// ending at that edge.
struct RowRight {
    float right_x;
    float centre_y;
    // Puts the cursor where a control of `size` ends at the right edge,
    // centred vertically.
    void place(ImVec2 size) const { ImGui::SetCursorScreenPos(ImVec2(right_x - size.x, centre_y - size.y / 2)); }
};
void setting_row(WidgetRegistry& widgets, float label_width, const Content& left,
                 const std::function<void(RowRight)>& right);
// The usual left column: a section heading in text and text_muted.
void setting_label(WidgetRegistry& widgets, const Palette& palette, std::string_view title,
                   std::string_view description);

// No horizontal item spacing, `top_offset` of space, then the content.
void page_body(WidgetRegistry& widgets, float top_offset, const Content& content);

// A 14 × 8 swatch with a 2-point line in the series colour, the label, and
// the value ending at the right edge.
void legend_row(WidgetRegistry& widgets, Color32 series_colour, std::string_view label, std::string_view value);

// The verification code input's layout: the x offset from the text's left
// of each character's glyph, in slots `slot_width` wide with the glyph
// `glyph_width` wide centred, slots 6 apart, the two groups of four 16
// apart (the second group starts at byte offset 4).
std::vector<float> slotted_code_layout(std::string_view text, float slot_width, float glyph_width);
// Draws `text` laid out so at `origin`.
void draw_slotted_code(ImDrawList& painter, ImVec2 origin, std::string_view text, float slot_width, float glyph_width,
                       ImFont* font, Color32 colour);

// The hovered last item's tooltip: one plain label wrapped at the tooltip
// width, recorded as a "tooltip" while shown.
void hover_tooltip(WidgetRegistry& widgets, std::string_view text);
inline constexpr float kTooltipWidth = 320;

}  // namespace korvane::mesh_vpn::ui::widgets
