#include "mesh_vpn/ui/widgets/modal.hpp"

#include <imgui.h>
#include <imgui_internal.h>

namespace korvane::mesh_vpn::ui::window {

bool begin_modal(const char* id, bool& close_requested) {
    close_requested = false;
    if (!ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
    const ImGuiWindowFlags flags =
        ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize;
    const ImVec2 centre = ImGui::GetMainViewport()->GetCenter();
    ImGui::SetNextWindowPos(centre, ImGuiCond_Always, ImVec2(0.5F, 0.5F));
    if (!ImGui::BeginPopupModal(id, nullptr, flags)) return false;
    const ImGuiContext& g = *GImGui;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const bool topmost = !g.OpenPopupStack.empty() && g.OpenPopupStack.back().Window == window;
    if (topmost) {
        const ImGuiIO& io = ImGui::GetIO();
        const ImRect rect(window->Pos, ImVec2(window->Pos.x + window->Size.x, window->Pos.y + window->Size.y));
        const bool backdrop_click = ImGui::IsMouseClicked(ImGuiMouseButton_Left) && !rect.Contains(io.MousePos);
        const bool escape = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
        close_requested = backdrop_click || escape;
    }
    return true;
}

void end_modal(bool close) {
    if (close) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

RemoveHomeDecision remove_home_dialog(const connections::SavedHome& home, const RemoveHomeContents& contents) {
    auto decision = RemoveHomeDecision::Open;
    bool close_requested = false;
    if (!begin_modal(kRemoveHomeModal, close_requested)) return decision;
    if (contents) contents(home, decision);
    if (close_requested && decision == RemoveHomeDecision::Open) decision = RemoveHomeDecision::Dismissed;
    end_modal(decision != RemoveHomeDecision::Open);
    return decision;
}

}  // namespace korvane::mesh_vpn::ui::window
