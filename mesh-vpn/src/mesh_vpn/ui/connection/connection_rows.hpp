// The connection card's rows: a selectable row whose active look follows a
// state byte and four flags, a label in the body font, a padded child area
// for a row, and the collector of the values a saved Home's row is drawn
// from. Only the decisions are fixed here; the look is the theme's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mesh_vpn/ui/connections/storage/saved_home.hpp"
#include "mesh_vpn/ui/theme/palette.hpp"
#include "mesh_vpn/ui/widgets/widget_registry.hpp"
#include "platform/sync/rw_lock.hpp"

namespace korvane::mesh_vpn::ui::connection {

struct RowFlags {
    bool f1 = false;
    bool f2 = false;
    bool f3 = false;
    bool f4 = false;
};

struct ConnectionRow {
    std::uint8_t state = 0;
    RowFlags flags;
    std::string title;
    std::string detail;
};

// False in state 3; otherwise, with F1 and F3 both clear, true exactly when
// F2 and F4 are both clear; else true exactly when F2 is clear and F1 is
// set or F4 clear.
bool connection_row_active(std::uint8_t state, RowFlags flags);

// The row's selection value: the top bit set, the lowest bit 1 exactly when
// F1 and F3 are both clear.
std::uint8_t connection_row_selection(RowFlags flags);

// What the row's response reported this frame.
enum class RowInteraction : std::uint8_t {
    None,
    Clicked,
    // A press whose pointer interaction may still be open.
    Pressed,
};
// The selection value for a click, and for a press only while the pointer
// interaction is still open; otherwise none.
std::optional<std::uint8_t> row_selection_for(RowInteraction interaction, bool interaction_open, RowFlags flags);

struct RowContext {
    window::WidgetRegistry& widgets;
    const theme::Palette& palette;
};

// Draws the row `width` wide (the available width when 0) and returns its
// selection value when the user chose it.
std::optional<std::uint8_t> connection_row_widget(const RowContext& context, const ConnectionRow& row, float width);

struct LabelResponse {
    bool hovered = false;
    bool clicked = false;
};
// A label in the body font, unwrapped, in the default text colour.
LabelResponse body_label(const RowContext& context, std::string_view text);

// The window's two layout bytes that decide whether a row area wraps.
struct RowLayout {
    std::uint8_t layout = 0;
    std::uint8_t second = 0;
};
// Whether the row area's layout gets the extra wrap setting: the layout
// byte is neither 0, 2 nor 3, or it is 2 or 3 and the second byte is 2.
bool row_area_wraps(RowLayout layout);
// The vertical padding of a row area: a quarter of the available height
// less three item spacings.
float row_area_padding(float available_height, float item_spacing);
// The row's content in a child area padded so.
LabelResponse padded_row_area(const RowContext& context, std::string_view id, RowLayout layout,
                              const std::function<void()>& content);

// The values a saved Home's row is drawn from.
struct HomeRowState {
    std::uint8_t status = 0;
    std::optional<home::HomeClientProfile> profile;
    std::uint8_t connection_mode = 0;
    RowFlags flags;
};
// The status byte is 1 when `first_flag` is set, otherwise the byte under
// `shared_status`'s lock (0 without one). Mode 4 becomes 0 unless the Home's
// saved identity equals the selected profile's.
HomeRowState home_row_state(bool first_flag, const platform::sync::RwLock<std::uint8_t>* shared_status,
                            const connections::SavedHome& home, std::uint8_t connection_mode,
                            std::string_view selected_identity, RowFlags flags);

}  // namespace korvane::mesh_vpn::ui::connection
