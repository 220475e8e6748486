#include "mesh_vpn/ui/add_home/add_home_panel.hpp"

#include <imgui.h>

#include <algorithm>

#include "mesh_vpn/ui/theme/fonts.hpp"

namespace korvane::mesh_vpn::ui::add_home {

namespace {

using pairing::home_code::HomeCodeInput;
namespace t = texts;

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

void header(const PanelContext& context, std::string_view title, std::string_view body) {
    widgets::section_heading(context.widgets, title, body, context.palette.text, context.palette.text_muted);
    ImGui::Dummy(ImVec2(0, 12));
}

void muted_line(const PanelContext& context, std::string_view text) {
    ImGui::PushStyleColor(ImGuiCol_Text, theme::straight_alpha(context.palette.text_muted));
    ImGui::PushTextWrapPos(0.0F);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    context.widgets.record_last_item("text", text);
}

void field_label(const PanelContext& context, std::string_view text) {
    ImGui::PushFont(theme::font_or_current(theme::fonts().label));
    muted_line(context, text);
    ImGui::PopFont();
}

void progress(const PanelContext& context, std::string_view text) {
    ImGui::Dummy(ImVec2(0, 18));
    widgets::spinner_line(context.widgets, context.palette, text, context.reduce_motion);
    ImGui::Dummy(ImVec2(0, 18));
}

AddHomeAction draw_entry(AddHomeView& view, const PanelContext& context) {
    header(context, t::kEntryTitle, t::kEntryBody);
    field_label(context, t::kNameLabel);
    (void)widgets::text_field(context.widgets, "home-name", context.palette, t::kNameHint, view.home_name,
                              kHomeNameCharacters, 1);
    ImGui::Dummy(ImVec2(0, 6));
    field_label(context, t::kCodeLabel);
    (void)widgets::text_field(context.widgets, "home-code", context.palette, t::kCodeHint, view.code_text,
                              kCodeCharacters, 3);
    ImGui::Dummy(ImVec2(0, 6));
    AddHomeAction action = AddHomeAction::None;
    const bool enabled = camera_button_enabled(view);
    ImGui::BeginDisabled(!enabled);
    const bool pressed =
        widgets::action_button(context.widgets, t::kCameraButton, widgets::secondary_button(context.palette));
    ImGui::EndDisabled();
    if (pressed && enabled) {
        view.camera_error.reset();
        view.camera.reset();
        view.stage = stages::Scanning{};
        action = AddHomeAction::StartCamera;
    }
    if (camera_releasing(view)) muted_line(context, t::kReleasingCamera);
    if (view.camera_error) {
        ImGui::PushStyleColor(ImGuiCol_Text, theme::straight_alpha(context.palette.danger_text));
        ImGui::PushTextWrapPos(0.0F);
        ImGui::TextUnformatted(view.camera_error->data(), view.camera_error->data() + view.camera_error->size());
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
        context.widgets.record_last_item("error", *view.camera_error);
    }
    return action;
}

void draw_stage(AddHomeView& view, const PanelContext& context, AddHomeAction& action) {
    const StageTexts words = add_home_stage_texts(view.stage);
    std::visit(Overloaded{
                   [&](const stages::Entry&) { action = draw_entry(view, context); },
                   [&](const stages::Scanning&) {
                       header(context, words.title, words.body);
                       // The camera's preview comes with its first frame; until
                       // then the spinner stands in its place.
                       widgets::spinner_line(context.widgets, context.palette, "", context.reduce_motion);
                       ImGui::Dummy(ImVec2(0, 8));
                       muted_line(context, words.line);
                   },
                   [&](const stages::Verifying&) {
                       header(context, words.title, words.body);
                       (void)widgets::text_field(context.widgets, "verification-code", context.palette, "",
                                                 view.verification_text, kVerificationDigits, 1);
                   },
                   [&](const stages::PasswordEntry&) {
                       header(context, words.title, words.body);
                       (void)widgets::password_field(context.widgets, t::kPasswordLabel, context.palette, "",
                                                     context.palette.text_muted, view.password_text);
                   },
                   [&](const stages::Done&) {
                       header(context, words.title, words.body);
                       widgets::card(context.widgets, context.palette, [&] {
                           ImGui::TextUnformatted(view.home_name.data(), view.home_name.data() + view.home_name.size());
                           context.widgets.record_last_item("home", view.home_name);
                       });
                   },
                   [&](const stages::Failed&) {
                       header(context, words.title, words.body);
                       if (view_task_running(view.tasks)) muted_line(context, t::kFinishingShutdown);
                   },
                   // Contacting, Registering and Checking: header and progress.
                   [&](const auto&) {
                       header(context, words.title, words.body);
                       progress(context, words.line);
                   },
               },
               view.stage);
}

}  // namespace

bool camera_releasing(const AddHomeView& view) {
    if (!view.camera) return false;
    const std::lock_guard lock(view.camera->mutex);
    return view.camera->releasing;
}

bool camera_button_enabled(const AddHomeView& view) {
    return !view_task_running(view.tasks) && !camera_releasing(view);
}

float add_home_column_width(float available_width) {
    return std::clamp(available_width - 76.0F, 0.0F, 430.0F);
}

StageTexts add_home_stage_texts(const AddHomeStage& stage) {
    return std::visit(Overloaded{
                          [](const stages::Entry&) {
                              return StageTexts{t::kEntryTitle, t::kEntryBody, ""};
                          },
                          [](const stages::Scanning&) {
                              return StageTexts{t::kScanningTitle, t::kScanningBody, t::kScanningNote};
                          },
                          [](const stages::Contacting&) {
                              return StageTexts{t::kContactingTitle, t::kContactingBody, t::kFewSeconds};
                          },
                          [](const stages::Verifying&) {
                              return StageTexts{t::kVerifyingTitle, t::kVerifyingBody, ""};
                          },
                          [](const stages::Registering&) {
                              return StageTexts{t::kRegisteringTitle, t::kRegisteringBody, t::kRegisteringProgress};
                          },
                          [](const stages::Checking&) {
                              return StageTexts{t::kCheckingTitle, t::kCheckingBody, t::kFewSeconds};
                          },
                          [](const stages::PasswordEntry&) {
                              return StageTexts{t::kPasswordTitle, t::kPasswordBody, ""};
                          },
                          [](const stages::Done& done) {
                              return done.paired ? StageTexts{t::kPairedTitle, t::kPairedBody, ""}
                                                 : StageTexts{t::kAddedTitle, t::kAddedBody, ""};
                          },
                          [](const stages::Failed& failed) {
                              return StageTexts{failed.title, failed.message, ""};
                          },
                      },
                      stage);
}

AddHomeAction draw_add_home_panel(AddHomeView& view, const PanelContext& context) {
    const ImVec2 available = ImGui::GetContentRegionAvail();
    const float column = add_home_column_width(available.x);
    AddHomeAction action = AddHomeAction::None;
    if (column <= 0 || available.y <= 0) return action;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (available.x - column) / 2);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, 0);
    if (ImGui::BeginChild("add-home-panel", ImVec2(column, available.y), false, ImGuiWindowFlags_NoBackground)) {
        draw_stage(view, context, action);
    }
    ImGui::EndChild();
    ImGui::PopStyleColor();
    return action;
}

std::optional<HomeCodeInput> submit_add_home_code(AddHomeView& view) {
    auto parsed = pairing::home_code::parse_home_code(view.code_text);
    if (!parsed) {
        view.stage = stages::Failed{std::string(t::kCodeNotRecognized),
                                    std::string(pairing::home_code::connection_code_error_text(parsed.error()))};
        return std::nullopt;
    }
    if (std::holds_alternative<HomeCodeInput::PairingCode>(parsed->value)) {
        view.stage = stages::Contacting{};
    } else {
        view.stage = stages::Checking{};
    }
    return std::move(*parsed);
}

bool place_scanned_code(AddHomeView& view, std::string_view text) {
    const auto parsed = pairing::home_code::parse_home_code(text);
    if (!parsed) {
        view.camera_error = std::string(pairing::home_code::connection_code_error_text(parsed.error()));
        return false;
    }
    view.code_text.assign(text);
    view.camera_error.reset();
    view.stage = stages::Entry{};
    return true;
}

}  // namespace korvane::mesh_vpn::ui::add_home
