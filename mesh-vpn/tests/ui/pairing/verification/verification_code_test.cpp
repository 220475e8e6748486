// The verification code field: the digit rule (table), the boxes' widths
// and places, their borders on focus and mismatch, and the field on a real
// ImGui context without a display: typed and pasted text, a full field,
// Enter as the submit request, and the mismatch colours in what it drew.
#include "mesh_vpn/ui/pairing/verification/verification_code.hpp"

#include <gtest/gtest.h>

#include <imgui.h>

#include <fmt/format.h>

#include "mesh_vpn/ui/theme/fonts.hpp"
#include "ui/support/headless_imgui.hpp"

namespace korvane::mesh_vpn::ui::home_pairing {
namespace {

// insert_code_digits changes the string in place and returns how many digits it added, while
// delete_code_digits removes a half-open range. Both accept positions beyond the end and treat
// them as the end: 9 in "12" appends.
TEST(VerificationCode, OnlyDigitsGoInAtMostEightAndALongPasteCountsItsFirst3072Bytes) {
    const std::string far_digits = std::string(3'072, 'x') + "99";
    // The limit counts bytes of the pasted text before the filter runs, not digits kept. Here
    // 3,066 letters leave room for 6 more bytes, so "123456" goes in and "789" is cut off although
    // the field could hold two more digits.
    const std::string near_digits = std::string(3'066, 'x') + "123456789";
    const struct {
        const char* name;
        std::string before;
        std::size_t position;
        std::string text;
        std::string after;
        std::size_t inserted;
    } rows[] = {
        {"two groups", "", 0, "1234 5678", "12345678", 8},
        {"dashes and letters", "", 0, "12-ab-34-CD-5", "12345", 5},
        {"past eight", "", 0, "123456789", "12345678", 8},
        {"into the middle", "1278", 2, "3456", "12345678", 4},
        {"position past the end", "12", 9, "34", "1234", 2},
        {"a full field", "12345678", 3, "9", "12345678", 0},
        {"nothing", "12", 1, "", "12", 0},
        {"digits beyond 3,072 bytes", "", 0, far_digits, "", 0},
        {"digits up to 3,072 bytes", "", 0, near_digits, "123456", 6},
        {"non-ASCII digits", "", 0,
         "\xD9\xA3\xD9\xA4"
         "5",
         "5", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string digits = row.before;
        EXPECT_EQ(insert_code_digits(digits, row.position, row.text), row.inserted);
        EXPECT_EQ(digits, row.after);
    }
    std::string digits = "12345678";
    // The end position is not included: 2 to 5 takes out "345". The next call starts at 3 with an
    // end of 99, which is cut to the length and so removes the last two digits.
    delete_code_digits(digits, 2, 5);
    EXPECT_EQ(digits, "12678");
    delete_code_digits(digits, 3, 99);
    EXPECT_EQ(digits, "126");
}

// The 52 points are the gaps, six of 6 and one of 16. For 300 points a box is (300 - 52) / 8 = 31
// and the field is 8 * 31 + 52 = 300 again. For 100 the result 6 is raised to 18, so the field is
// 196 points, wider than the space it was given.
TEST(VerificationCode, BoxesAreTheWidthLess52OverEightWithin18And44TwoGroupsSixteenApart) {
    const struct {
        float available, box, field;
    } rows[] = {{300, 31, 300}, {100, 18, 196}, {500, 44, 404}, {52, 18, 196}, {404, 44, 404}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.available);
        EXPECT_FLOAT_EQ(code_box_width(row.available), row.box);
        EXPECT_FLOAT_EQ(code_field_width(code_box_width(row.available)), row.field);
    }
    const float w = 31;
    EXPECT_FLOAT_EQ(code_box_left(0, w), 0);
    // Within a group the step is the box and its gap, 31 + 6 = 37.
    EXPECT_FLOAT_EQ(code_box_left(3, w), 3 * 37);
    // After the fourth box 16 points of space instead of 6.
    EXPECT_FLOAT_EQ(code_box_left(4, w) - (code_box_left(3, w) + w), 16);
    EXPECT_FLOAT_EQ(code_box_left(5, w) - (code_box_left(4, w) + w), 6);
    // The last box ends exactly at the field's width: 4 * 31 + 3 * 6 + 16 = 158 is the left of the
    // fifth box, three steps of 37 lead to 269, and its 31 points end at 300.
    EXPECT_FLOAT_EQ(code_box_left(7, w) + w, 300);
}

TEST(VerificationCode, TheCursorsBoxIsMarkedAndAMismatchColoursEveryBox) {
    const auto& palette = theme::light_palette();
    // With three digits typed and the cursor behind them, the marked box is index 3, the first
    // empty one.
    VerificationInput input{"123", false, false};
    auto styles = code_box_styles(input, true, 3, palette);
    for (std::size_t i = 0; i < kCodeDigits; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(styles[i].stroke_width, i == 3 ? 2.0F : 1.0F);
        EXPECT_EQ(styles[i].stroke, i == 3 ? palette.accent : palette.border);
    }
    // Without the focus nothing is marked; with 8 digits and the cursor at
    // the end no box is.
    for (const auto& [focused, cursor] : {std::pair{false, std::size_t{3}}, std::pair{true, std::size_t{8}}}) {
        for (const auto& style : code_box_styles(input, focused, cursor, palette)) {
            EXPECT_EQ(style.stroke_width, 1.0F);
            EXPECT_EQ(style.stroke, palette.border);
        }
    }
    // The mismatch replaces only the colour. The cursor's box keeps its double width, so the place
    // of the next digit still shows among the red borders.
    input.mismatch = true;
    styles = code_box_styles(input, true, 0, palette);
    for (std::size_t i = 0; i < kCodeDigits; ++i) {
        EXPECT_EQ(styles[i].stroke, palette.danger);
        EXPECT_EQ(styles[i].stroke_width, i == 0 ? 2.0F : 1.0F);
    }
}

// These are free slots in ImGui's KeysDown array. The constructor maps Enter and V to them, and
// press() sets the same slots, so the two must agree.
constexpr int kEnterKey = 4;
constexpr int kPasteKey = 5;

class VerificationField : public ::testing::Test {
protected:
    VerificationField() : imgui_(520, 720) {
        theme::install_fonts();
        ImGuiIO& io = ImGui::GetIO();
        io.KeyMap[ImGuiKey_Enter] = kEnterKey;
        io.KeyMap[ImGuiKey_V] = kPasteKey;
        // ImGui takes a plain function pointer here, so the lambda cannot capture anything and
        // gets the string through ClipboardUserData. It is read at the time of the paste, which
        // lets a test assign new clipboard text between two presses.
        io.GetClipboardTextFn = [](void* data) { return static_cast<std::string*>(data)->c_str(); };
        io.ClipboardUserData = &clipboard_;
    }
    // One frame of the field in a window 300 points wide inside; true when
    // it asked to submit.
    bool frame() {
        bool submitted = false;
        imgui_.frame([&] {
            registry_.begin_frame();
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            // The padding is added on both sides so that the content, not the window, is 300
            // points wide. The expected box width of 31 rests on this.
            ImGui::SetNextWindowSize(ImVec2(300 + 2 * ImGui::GetStyle().WindowPadding.x, 400));
            ImGui::Begin("verification", nullptr, ImGuiWindowFlags_NoDecoration);
            submitted = draw_verification_code_view(input_, registry_, theme::light_palette());
            ImGui::End();
        });
        return submitted;
    }
    // The key is down for one frame and up in the next, and a submit request from either counts.
    // In the return, frame() stands before submitted because the short circuit would otherwise
    // skip the release frame after a submit.
    bool press(int key, bool ctrl = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyCtrl = ctrl;
        io.KeysDown[key] = true;
        const bool submitted = frame();
        io.KeysDown[key] = false;
        io.KeyCtrl = false;
        return frame() || submitted;
    }
    void type(const char* text) {
        ImGui::GetIO().AddInputCharactersUTF8(text);
        (void)frame();
    }
    // The colours of the boxes' borders as drawn.
    std::vector<std::string> box_colours() const {
        std::vector<std::string> colours;
        for (const auto& node : registry_.nodes()) {
            if (node.role == "code-box") colours.push_back(node.value);
        }
        return colours;
    }
    // Whether any vertex of the frame has the colour.
    static bool drawn_in(theme::Color32 colour) {
        // The theme's colour is converted first, as the vertices hold ImGui's packed form. The
        // draw data belongs to the last frame drawn, so a test must run a frame after a change
        // before it asks.
        const ImU32 wanted = theme::straight_alpha(colour);
        const ImDrawData* data = ImGui::GetDrawData();
        for (int l = 0; l < data->CmdListsCount; ++l) {
            for (const ImDrawVert& vertex : data->CmdLists[l]->VtxBuffer)
                if (vertex.col == wanted) return true;
        }
        return false;
    }

    // The context is declared first, so it exists before the constructor body asks ImGui for its
    // IO, and it is destroyed after the other members.
    test_support::HeadlessImGui imgui_;
    widgets::WidgetRegistry registry_;
    VerificationInput input_{"", false, true};
    std::string clipboard_;
};

TEST_F(VerificationField, TypingAndPastingKeepDigitsAndEnterWithEightSubmits) {
    (void)frame();
    (void)frame();
    // The input starts with the focus pending. The field takes the keyboard by itself during these
    // frames, which is why the test can type without a click.
    EXPECT_FALSE(input_.focus_pending);
    const auto boxes = [&] {
        std::vector<float> widths;
        for (const auto& node : registry_.nodes())
            if (node.role == "code-box") widths.push_back(node.rect.width);
        return widths;
    };
    EXPECT_EQ(boxes(), std::vector<float>(8, 31.0F));

    type("12a-3");
    EXPECT_EQ(input_.digits, "123");
    // Six digits are on the clipboard and five places are free after "123", so 4 to 8 go in and
    // the 9 is dropped.
    clipboard_ = "45 67-89";
    (void)press(kPasteKey, true);
    EXPECT_EQ(input_.digits, "12345678");
    // A full field takes no more.
    clipboard_ = "0000";
    (void)press(kPasteKey, true);
    type("9");
    EXPECT_EQ(input_.digits, "12345678");
    EXPECT_TRUE(press(kEnterKey));
}

TEST_F(VerificationField, EnterWithFewerThanEightDigitsAsksNothing) {
    (void)frame();
    (void)frame();
    type("1234567");
    EXPECT_FALSE(press(kEnterKey));
    EXPECT_EQ(input_.digits, "1234567");
}

TEST_F(VerificationField, AMismatchColoursTheBoxesDangerUntilTheTextChanges) {
    const auto& palette = theme::light_palette();
    input_ = {"", true, true};
    (void)frame();
    (void)frame();
    // The registry holds each border colour as eight hex digits, so this checks what the boxes
    // reported, and drawn_in checks what reached the vertex buffers.
    EXPECT_EQ(box_colours(), std::vector<std::string>(8, fmt::format("{:08x}", palette.danger)));
    EXPECT_TRUE(drawn_in(palette.danger));
    EXPECT_TRUE(registry_.find("text", kMismatchText).has_value());

    type("1");
    EXPECT_EQ(input_.digits, "1");
    EXPECT_FALSE(input_.mismatch);
    (void)frame();
    // One more frame runs before the look at the vertices, so the result does not depend on
    // whether the frame that took the digit had already drawn its borders.
    EXPECT_FALSE(drawn_in(palette.danger));
    EXPECT_FALSE(registry_.find("text", kMismatchText).has_value());
    // With the focus the cursor's box is marked in the accent colour.
    const auto colours = box_colours();
    ASSERT_EQ(colours.size(), 8u);
    // One digit is in, so the cursor stands at index 1, and the box it left is back to the plain
    // border.
    EXPECT_EQ(colours[1], fmt::format("{:08x}", palette.accent));
    EXPECT_EQ(colours[0], fmt::format("{:08x}", palette.border));
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::home_pairing
