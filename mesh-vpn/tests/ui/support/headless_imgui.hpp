// Test helper: a real Dear ImGui context without a platform or renderer
// backend. Each frame runs NewFrame, the drawing code and Render at the
// given display size; input is written into ImGuiIO before a frame (this
// ImGui has no input event queue), a click is down in one frame and up in
// the next.
#pragma once

#include <imgui.h>

#include <functional>

namespace korvane::test_support {

// Key indices of io.KeysDown that the harness maps ImGui's keys to.
inline constexpr int kEscapeKey = 1;
inline constexpr int kRightArrowKey = 2;
inline constexpr int kSpaceKey = 3;

class HeadlessImGui {
public:
    explicit HeadlessImGui(float width = 520, float height = 720) {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(width, height);
        io.DeltaTime = 1.0F / 60.0F;
        io.KeyMap[ImGuiKey_Escape] = kEscapeKey;
        // Keyboard navigation needs Space (activation) mapped.
        io.KeyMap[ImGuiKey_RightArrow] = kRightArrowKey;
        io.KeyMap[ImGuiKey_Space] = kSpaceKey;
        unsigned char* pixels = nullptr;
        int w = 0;
        int h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        io.MousePos = ImVec2(-1, -1);
    }
    ~HeadlessImGui() { ImGui::DestroyContext(context_); }
    HeadlessImGui(const HeadlessImGui&) = delete;
    HeadlessImGui& operator=(const HeadlessImGui&) = delete;

    void frame(const std::function<void()>& draw) {
        ImGui::NewFrame();
        draw();
        ImGui::Render();
    }
    // Presses the left button at (x, y) in one frame and releases it in the next.
    void click(float x, float y, const std::function<void()>& draw) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(x, y);
        frame(draw);  // hover first, as a real pointer arrives before it clicks
        io.MouseDown[0] = true;
        frame(draw);
        io.MouseDown[0] = false;
        frame(draw);
    }
    void press(int key, const std::function<void()>& draw) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeysDown[key] = true;
        frame(draw);
        io.KeysDown[key] = false;
        frame(draw);
    }

private:
    ImGuiContext* context_ = nullptr;
};

}  // namespace korvane::test_support
