// The verification code field of the add-home dialog: eight boxes, in two
// groups of four, into which the user types the 8-digit code the Home host
// shows, and the digit rule behind it (only ASCII digits, at most 8; a
// paste contributes the digits of its first 3,072 bytes only, and nothing
// when the field is full). The field is drawn every frame from the
// dialog's verification input; the comparison with the code the pairing
// session expects is the dialog's (its Verify row).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mesh_vpn/ui/theme/palette.hpp"
#include "mesh_vpn/ui/widgets/widget_registry.hpp"

namespace korvane::mesh_vpn::ui::home_pairing {

inline constexpr std::size_t kCodeDigits = 8;
inline constexpr std::size_t kMaxInsertedBytes = 3072;
inline constexpr float kCodeBoxHeight = 56;
inline constexpr std::string_view kVerificationCaption = "Verification code";
inline constexpr std::string_view kVerificationFieldId = "home-pairing-verification-code";
inline constexpr std::string_view kMismatchText =
    "That code doesn't match. Check the code on your home host and try again.";

struct VerificationInput {
    std::string digits;
    // The last comparison failed.
    bool mismatch = false;
    // The field takes the keyboard focus on the next frame.
    bool focus_pending = false;
};

// Inserts the ASCII digits among the first 3,072 bytes of `text` at
// character `position` (capped at the length), stopping once `digits`
// holds 8; returns how many were inserted (0 when already full).
std::size_t insert_code_digits(std::string& digits, std::size_t position, std::string_view text);
// Removes the characters from `start` to `end`.
void delete_code_digits(std::string& digits, std::size_t start, std::size_t end);

// The digits of `text` that an insertion into `digits` would keep.
std::string code_digits_to_insert(std::string_view digits, std::string_view text);

// The boxes' width for `available_width`: (available − 52) / 8 within 18
// to 44; the field is 8 × w + 52 wide.
float code_box_width(float available_width);
float code_field_width(float box_width);
// Box `index`'s left edge from the field's left: i × (w + 6), and 10 more
// for the second group.
float code_box_left(std::size_t index, float box_width);

struct CodeBoxStyle {
    float stroke_width = 1;
    theme::Color32 stroke = 0;
};
// The eight boxes' borders: with the focus the box at `cursor` gets 2
// points; colours `danger` everywhere on a mismatch, else `accent` on the
// cursor's box and `border` elsewhere.
std::array<CodeBoxStyle, kCodeDigits> code_box_styles(const VerificationInput& input, bool focused, std::size_t cursor,
                                                      const theme::Palette& palette);

// Draws the caption, the eight boxes with the digits centred in them, and
// the mismatch line. True when the user asks to submit: 8 digits, the field
// focused (or just unfocused) and Enter pressed this frame.
bool draw_verification_code_view(VerificationInput& input, widgets::WidgetRegistry& widgets,
                                 const theme::Palette& palette);

}  // namespace korvane::mesh_vpn::ui::home_pairing
