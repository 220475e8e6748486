#include "mesh_vpn/ui/connections/quick_select.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <numbers>
#include <vector>

#include "mesh_vpn/ui/connections/home_settings.hpp"
#include "mesh_vpn/ui/theme/fonts.hpp"
#include "mesh_vpn/ui/widgets/view_widgets.hpp"

namespace korvane::mesh_vpn::ui::connections {

namespace {

using theme::Color32;
using theme::lerp_color32;
using theme::straight_alpha;
namespace texts = quick_select_texts;

constexpr std::string_view kRotationId = "home-disclosure-rotation";
constexpr float kGlyphSide = 28;
constexpr float kInset = 16;

// The house outline through its corners, as fractions of the glyph square.
const std::array<ImVec2, 10> kHouse{{{0.18F, 0.48F},
                                     {0.50F, 0.19F},
                                     {0.82F, 0.48F},
                                     {0.82F, 0.80F},
                                     {0.59F, 0.80F},
                                     {0.59F, 0.61F},
                                     {0.41F, 0.61F},
                                     {0.41F, 0.80F},
                                     {0.18F, 0.80F},
                                     {0.18F, 0.48F}}};

void paint_house(ImDrawList& painter, ImVec2 min, Color32 colour) {
    const float line = 0.055F * kGlyphSide;
    std::array<ImVec2, kHouse.size()> points{};
    for (std::size_t i = 0; i < kHouse.size(); ++i)
        points[i] = ImVec2(min.x + kHouse[i].x * kGlyphSide, min.y + kHouse[i].y * kGlyphSide);
    painter.AddPolyline(points.data(), static_cast<int>(points.size()), colour, ImDrawFlags_Closed, line);
    for (const ImVec2& point : points)
        painter.AddCircleFilled(point, line / 2, colour, 12);
}

// The V of the disclosure chevron, turned by progress × π.
void paint_chevron(ImDrawList& painter, ImVec2 centre, float progress, Color32 colour) {
    const float angle = progress * std::numbers::pi_v<float>;
    const float c = std::cos(angle);
    const float s = std::sin(angle);
    std::array<ImVec2, 3> points{{{-3.5F, -1.75F}, {0, 1.75F}, {3.5F, -1.75F}}};
    for (ImVec2& p : points)
        p = ImVec2(centre.x + p.x * c - p.y * s, centre.y + p.x * s + p.y * c);
    painter.AddPolyline(points.data(), 3, colour, ImDrawFlags_None, 1.25F);
    for (const ImVec2& p : points)
        painter.AddCircleFilled(p, 0.625F, colour, 8);
}

// `text` cut with "…" to fit `width` in `font`.
std::string fitted_name(std::string_view text, ImFont* font, float width) {
    const auto measure = [&](std::string_view t) {
        return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, t.data(), t.data() + t.size()).x;
    };
    if (measure(text) <= width) return std::string(text);
    std::string cut(text);
    while (!cut.empty()) {
        // One character off the end: its continuation bytes, then its first.
        while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80)
            cut.pop_back();
        if (!cut.empty()) cut.pop_back();
        if (measure(cut + "…") <= width) break;
    }
    return cut + "…";
}

struct RowLook {
    bool current = false;
    bool hovered = false;
};

void paint_row(ImDrawList& painter, ImVec2 min, ImVec2 size, const SavedHome& home, const RowLook& look, float progress,
               const theme::Palette& p, widgets::WidgetRegistry& widgets, bool enabled) {
    const ImVec2 max(min.x + size.x, min.y + size.y);
    Color32 fill = p.surface;
    if (look.current) {
        fill = lerp_color32(p.surface, p.selection, 0.14F);
    } else if (look.hovered) {
        fill = lerp_color32(p.surface, p.accent_wash, 0.20F);
    }
    const Color32 stroke = look.current ? p.accent : p.border;
    painter.AddRectFilled(min, max, straight_alpha(fill), 24);
    painter.AddRect(ImVec2(min.x + 0.75F, min.y + 0.75F), ImVec2(max.x - 0.75F, max.y - 0.75F), straight_alpha(stroke),
                    24, 0, 1.5F);
    const float middle = min.y + size.y / 2;
    const Color32 glyph = look.current ? p.accent_strong : p.text_muted;
    paint_house(painter, ImVec2(min.x + kInset, middle - kGlyphSide / 2), straight_alpha(glyph));

    ImFont* font = theme::font_or_current(theme::fonts().button);
    const std::string name = fitted_name(home.name, font, std::max(0.0F, size.x - 120));
    const float text_height = font->FontSize;
    painter.AddText(font, font->FontSize, ImVec2(min.x + 60, std::round(middle - text_height / 2)),
                    straight_alpha(p.text), name.data(), name.data() + name.size());

    const ImVec2 mark(max.x - 43, middle);
    painter.AddCircle(mark, 7, straight_alpha(stroke), 24, 1.5F);
    if (look.current) painter.AddCircleFilled(mark, 3.5F, straight_alpha(p.accent), 16);

    const ImVec2 chevron(max.x - 16, middle);
    painter.AddCircleFilled(chevron, 12, straight_alpha(lerp_color32(p.surface, glyph, 0.06F)), 24);
    paint_chevron(painter, chevron, progress, straight_alpha(glyph));
    widgets.record({"home",
                    home.name,
                    {min.x, min.y, size.x, size.y},
                    enabled,
                    (look.current ? std::string("selected ") : std::string()) + name});
}

// A frameless button of the disclosure, (width − 8) / 2 × 44.
bool inline_button(widgets::WidgetRegistry& widgets, const char* id, std::string_view label, Color32 colour,
                   ImVec2 size, const theme::Palette& p) {
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton(id, size);
    const bool disabled = (ImGui::GetItemFlags() & ImGuiItemFlags_Disabled) != 0;
    const ImVec2 max(min.x + size.x, min.y + size.y);
    ImDrawList& painter = *ImGui::GetWindowDrawList();
    const float alpha = ImGui::GetStyle().Alpha;
    if (ImGui::IsItemHovered()) painter.AddRectFilled(min, max, theme::faded(straight_alpha(p.accent_wash), alpha), 14);
    const ImU32 label_colour =
        disabled ? ImGui::GetColorU32(ImGuiCol_TextDisabled) : theme::faded(straight_alpha(colour), alpha);
    if (ImGui::IsItemFocused() && !GImGui->NavDisableHighlight) painter.AddRect(min, max, label_colour, 14, 0, 1.5F);
    ImFont* font = theme::font_or_current(theme::fonts().link);
    const ImVec2 text = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, label.data(), label.data() + label.size());
    painter.AddText(font, font->FontSize,
                    ImVec2(std::round(min.x + (size.x - text.x) / 2), std::round(min.y + (size.y - text.y) / 2)),
                    label_colour, label.data(), label.data() + label.size());
    widgets.record_last_item("button", label, !disabled);
    return clicked;
}

// The controls of the disclosure row; an action when one was used.
std::optional<window::HomeAction> inline_controls(widgets::WidgetRegistry& widgets, const SavedHome& home,
                                                  const theme::Palette& palette) {
    std::optional<window::HomeAction> chosen;
    if (!home.home_client) {
        ImGui::PushStyleColor(ImGuiCol_Text, straight_alpha(palette.text_muted));
        ImGui::PushTextWrapPos(0.0F);
        ImGui::TextUnformatted(texts::kNoLongerSupported.data(),
                               texts::kNoLongerSupported.data() + texts::kNoLongerSupported.size());
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
        widgets.record_last_item("text", texts::kNoLongerSupported);
    } else {
        home::HomeClientProfile working = *home.home_client;
        connection_mode_selector(widgets, palette, working.requested_mode);
        vertical_space(8);
        strict_home_dns_option(widgets, palette, working);
        if (working != *home.home_client) {
            SavedHome changed = home;
            changed.home_client = working;
            chosen = window::UpdateHome{std::move(changed)};
        }
    }
    vertical_space(8);
    const float width = (ImGui::GetContentRegionAvail().x - 8) / 2;
    const ImVec2 row = ImGui::GetCursorScreenPos();
    if (inline_button(widgets, "home-settings", texts::kHomeSettings, palette.accent_strong, ImVec2(width, 44),
                      palette)) {
        chosen = window::OpenHomeSettings{home.id};
    }
    ImGui::SetCursorScreenPos(ImVec2(row.x + width + 8, row.y));
    if (inline_button(widgets, "remove-dashboard-home", texts::kRemoveHome, palette.danger, ImVec2(width, 44),
                      palette)) {
        chosen = window::RequestRemoveHome{home.id};
    }
    return chosen;
}

bool add_home_button(widgets::WidgetRegistry& widgets, const theme::Palette& palette, bool enabled) {
    ImGui::BeginDisabled(!enabled);
    const bool clicked = widgets::action_button(widgets, texts::kAddHome, widgets::primary_button(palette));
    ImGui::EndDisabled();
    return clicked;
}

}  // namespace

HomeRowMetrics home_row_metrics(float line_height) {
    const float height = std::max(line_height + 32, 60.0F);
    return {height, height + kRowGap};
}

float eased_disclosure(float raw) {
    const float rest = 1 - std::clamp(raw, 0.0F, 1.0F);
    return 1 - rest * rest * rest;
}

float inline_controls_height(const SavedHome& home) {
    return home.home_client ? kInlineControlsHeight : kUnsupportedControlsHeight;
}

float home_row_top(std::size_t index, float pitch, const std::optional<Disclosure>& disclosure) {
    const float top = static_cast<float>(index) * pitch;
    return disclosure && index > disclosure->row ? top + disclosure->extra : top;
}

namespace {

// The row whose span (with the gap and, for the disclosure row, its
// controls below it) holds `y`.
std::ptrdiff_t row_at(float y, float pitch, const std::optional<Disclosure>& disclosure) {
    if (disclosure) {
        const float after = static_cast<float>(disclosure->row + 1) * pitch + disclosure->extra;
        if (y >= after) return static_cast<std::ptrdiff_t>(std::floor((y - disclosure->extra) / pitch));
        return std::min(static_cast<std::ptrdiff_t>(std::floor(y / pitch)),
                        static_cast<std::ptrdiff_t>(disclosure->row));
    }
    return static_cast<std::ptrdiff_t>(std::floor(y / pitch));
}

}  // namespace

std::optional<VisibleRows> visible_home_rows(std::size_t count, float pitch,
                                             const std::optional<Disclosure>& disclosure, float clip_top,
                                             float clip_bottom) {
    if (count == 0 || pitch <= 0) return std::nullopt;
    const float extra = disclosure ? disclosure->extra : 0;
    const float height = static_cast<float>(count) * pitch - kRowGap + extra;
    if (clip_bottom <= 0 || clip_top >= height || clip_bottom <= clip_top) return std::nullopt;
    const auto last_index = static_cast<std::ptrdiff_t>(count - 1);
    const auto first = std::clamp<std::ptrdiff_t>(row_at(clip_top, pitch, disclosure), 0, last_index);
    const auto last = std::clamp<std::ptrdiff_t>(row_at(clip_bottom, pitch, disclosure), 0, last_index);
    return VisibleRows{static_cast<std::size_t>(first), static_cast<std::size_t>(last)};
}

float animate_bool(std::map<std::string, float, std::less<>>& values, const std::string& id, bool target,
                   float duration, float elapsed) {
    const float goal = target ? 1.0F : 0.0F;
    auto [entry, inserted] = values.try_emplace(id, goal);
    if (inserted) return goal;
    float& value = entry->second;
    if (duration <= 0) {
        value = goal;
    } else {
        const float step = std::max(0.0F, elapsed) / duration;
        value = target ? std::min(1.0F, value + step) : std::max(0.0F, value - step);
    }
    return value;
}

std::optional<window::HomeAction> quick_select_view(widgets::WidgetRegistry& widgets, ConnectionCatalog& catalog,
                                                    const theme::Palette& palette, const QuickSelectFrame& frame) {
    std::optional<window::HomeAction> chosen;
    if (catalog.entries.empty()) {
        widgets::card(widgets, palette, [&] {
            ImGui::PushStyleColor(ImGuiCol_Text, straight_alpha(palette.text_muted));
            ImGui::TextUnformatted(texts::kEmpty.data(), texts::kEmpty.data() + texts::kEmpty.size());
            ImGui::PopStyleColor();
            widgets.record_last_item("text", texts::kEmpty);
            vertical_space(10);
            if (add_home_button(widgets, palette, frame.enabled)) chosen = window::AddHome{};
        });
        return chosen;
    }

    std::vector<const SavedHome*> rows;
    rows.reserve(catalog.render_order.size());
    for (const auto& key : catalog.render_order) {
        if (const auto found = catalog.entries.find(key); found != catalog.entries.end())
            rows.push_back(&found->second);
    }
    ImFont* body = theme::font_or_current(theme::fonts().body);
    const HomeRowMetrics metrics = home_row_metrics(body->FontSize);

    if (catalog.expanded_home_id && catalog.last_expanded_home_id != catalog.expanded_home_id) {
        catalog.last_expanded_home_id = catalog.expanded_home_id;
    }
    const float elapsed = ImGui::GetIO().DeltaTime;
    const float duration = frame.animate ? kDisclosureSeconds : 0.0F;
    std::optional<Disclosure> disclosure;
    float disclosure_progress = 0;
    if (catalog.last_expanded_home_id) {
        const auto at = std::find_if(rows.begin(), rows.end(),
                                     [&](const SavedHome* home) { return home->id == *catalog.last_expanded_home_id; });
        if (at != rows.end()) {
            const bool open = catalog.expanded_home_id == catalog.last_expanded_home_id;
            const float raw = animate_bool(catalog.disclosure_progress, std::string(kRotationId) + (*at)->id, open,
                                           duration, elapsed);
            if (raw > 0 && raw < 1 && frame.repaint_after) frame.repaint_after(std::chrono::milliseconds(16));
            disclosure_progress = eased_disclosure(raw);
            disclosure = Disclosure{static_cast<std::size_t>(at - rows.begin()),
                                    inline_controls_height(**at) * disclosure_progress};
        }
    }

    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const float extra = disclosure ? disclosure->extra : 0;
    const float height = static_cast<float>(rows.size()) * metrics.pitch - kRowGap + extra;
    ImDrawList& painter = *ImGui::GetWindowDrawList();
    const ImVec2 clip_min = painter.GetClipRectMin();
    const ImVec2 clip_max = painter.GetClipRectMax();
    const auto visible =
        visible_home_rows(rows.size(), metrics.pitch, disclosure, clip_min.y - origin.y, clip_max.y - origin.y);
    for (std::size_t i = visible ? visible->first : 1; visible && i <= visible->last; ++i) {
        const SavedHome& home = *rows[i];
        const ImVec2 min(origin.x, origin.y + home_row_top(i, metrics.pitch, disclosure));
        if (min.y >= clip_max.y || min.y + metrics.row_height <= clip_min.y) continue;
        const bool is_disclosure = disclosure && disclosure->row == i;
        float progress = disclosure_progress;
        if (!is_disclosure) {
            progress = eased_disclosure(
                animate_bool(catalog.disclosure_progress, std::string(kRotationId) + home.id, false, 0, elapsed));
        }
        const bool current = catalog.selected_id == home.id;
        ImGui::PushID(home.id.c_str());
        ImGui::SetCursorScreenPos(min);
        ImGui::BeginDisabled(!frame.enabled);
        const bool clicked = ImGui::InvisibleButton("connect-home", ImVec2(width, metrics.row_height));
        const bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
        ImGui::EndDisabled();
        paint_row(painter, min, ImVec2(width, metrics.row_height), home, {current, hovered}, progress, palette, widgets,
                  frame.enabled);
        if (clicked && frame.enabled) {
            if (current) {
                if (catalog.expanded_home_id == home.id) {
                    catalog.expanded_home_id.reset();
                } else {
                    catalog.expanded_home_id = home.id;
                }
                if (frame.repaint_after) frame.repaint_after(std::chrono::milliseconds(0));
            } else {
                chosen = window::SelectHome{home.id};
            }
        }
        ImGui::PopID();
    }

    // The disclosure row's controls, fading with it.
    if (disclosure && disclosure_progress > 0) {
        const SavedHome& home = *rows[disclosure->row];
        const float top = origin.y + home_row_top(disclosure->row, metrics.pitch, disclosure) + metrics.row_height + 16;
        const float area = std::min(kInlineControlsHeight, disclosure->extra - 16);
        if (area > 0 && top < clip_max.y && top + area > clip_min.y) {
            std::optional<window::HomeAction> inline_action;
            ImGui::SetCursorScreenPos(ImVec2(origin.x + kInset, top));
            ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * disclosure_progress);
            const std::string id = "home-inline-controls" + home.id;
            ImGui::BeginChild(
                id.c_str(), ImVec2(width - 2 * kInset, area), false,
                ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBackground);
            ImGui::BeginDisabled(!frame.enabled);
            inline_action = inline_controls(widgets, home, palette);
            ImGui::EndDisabled();
            ImGui::EndChild();
            ImGui::PopStyleVar();
            if (inline_action && frame.enabled) chosen = std::move(inline_action);
        }
    }

    ImGui::SetCursorScreenPos(origin);
    ImGui::Dummy(ImVec2(width, height));
    vertical_space(10);
    if (add_home_button(widgets, palette, frame.enabled && catalog.entries.size() < kMaxSavedHomes)) {
        chosen = window::AddHome{};
    }
    return chosen;
}

}  // namespace korvane::mesh_vpn::ui::connections
