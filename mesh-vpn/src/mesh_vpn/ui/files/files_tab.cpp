/*
 * Draws the file sharing tab with Dear ImGui and carries out the action the user picks on it.
 * files_tab_view first takes the file chooser's outcome and any dropped file, then draws status,
 * notice, offers, send card and transfers from one SharingSnapshot and returns at most one action.
 * run_file_sharing_action hands that action to the SharingState and turns the result code into the
 * notice a later draw shows. FilesViewState carries the chosen file, recipient, notice, running
 * picker and already seen offers from frame to frame.
 */
#include "mesh_vpn/ui/files/files_tab.hpp"

#include "mesh_vpn/sharing/send_result.hpp"
#include "mesh_vpn/text/byte_size.hpp"
#include "mesh_vpn/ui/theme/fonts.hpp"
#include "mesh_vpn/ui/widgets/view_widgets.hpp"
#include "platform/text/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <array>

namespace korvane::mesh_vpn::ui::files {

namespace {

using theme::Color32;
using theme::straight_alpha;

constexpr float kGap = 16;
constexpr float kInnerGap = 12;
constexpr float kRowGap = 8;
constexpr float kMemberRowHeight = 56;
// Below this content width the send card puts its button under the heading. At exactly 420 they
// share a row, and the heading still gets 420 - 170 = 250.
constexpr float kNarrowWidth = 420;
constexpr float kHeadingButtonRoom = 170;
// Width kept free at the right of a transfer row for its button: with 500 available, the texts get
// 376.
constexpr float kTransferButtonRoom = 124;
constexpr float kProgressHeight = 8;

// The index is the sharing error code, so the order is fixed: code 9 is the Downloads folder text
// and code 10 the free space one. A new text goes at the end, with the array size raised to match.
constexpr std::array<std::string_view, 14> kErrorTexts{
    "Connect to your Home to share files.",
    "Your Home needs an update to share files.",
    "File sharing is turned off by your Home.",
    "File sharing works between paired devices only.",
    "That device can't receive files right now.",
    "This file is too large to send.",
    "The file couldn't be read.",
    "Only regular files can be sent.",
    "This file name can't be shared.",
    "The Downloads folder isn't available.",
    "There isn't enough free space to receive this file.",
    "Too many transfers are running. Try again when one finishes.",
    "That transfer no longer exists.",
    "That transfer can't do this right now.",
};

// The dummy is an item of its own, so ImGui's item spacing comes on top of this height.
void gap(float height) {
    ImGui::Dummy(ImVec2(0, height));
}

// Outside text is drawn unformatted, never as a format string or a label.
void label(std::string_view text, Color32 colour, ImFont* font = nullptr, bool wrap = true) {
    if (font != nullptr) ImGui::PushFont(font);
    ImGui::PushStyleColor(ImGuiCol_Text, straight_alpha(colour));
    // Position 0 wraps at the right edge of the content region. With wrap off, a position pushed
    // by an outer scope still applies.
    if (wrap) ImGui::PushTextWrapPos(0.0F);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    if (wrap) ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    if (font != nullptr) ImGui::PopFont();
}

ImFont* semibold_title() {
    return theme::font_or_current(theme::fonts().title);
}
ImFont* semibold_name() {
    return theme::font_or_current(theme::fonts().button);
}

std::string peer_text(const TransferView& transfer) {
    return transfer.peer_name ? *transfer.peer_name : std::string(home_service::kUnnamedPeer);
}

// The switch has no default, so a compiler can warn about a tone added later; the return after it
// covers a value outside the enumerators.
Color32 tone_colour(home_service::TransferTone tone, const theme::Palette& p) {
    switch (tone) {
        case home_service::TransferTone::Neutral: return p.text_muted;
        case home_service::TransferTone::Active: return p.text;
        case home_service::TransferTone::Done: return p.success;
        case home_service::TransferTone::Failed: return p.danger;
    }
    return p.text_muted;
}

// A stable ImGui id for a transfer's widgets.
void push_transfer_id(const TransferId& id) {
    // The two-pointer overload hashes a given range, so a zero byte inside the id does not cut it
    // short. The caller owes a matching PopID.
    ImGui::PushID(reinterpret_cast<const char*>(id.data()), reinterpret_cast<const char*>(id.data()) + id.size());
}

// A failed or unavailable chooser sets only the notice, so a file chosen earlier stays selected. A
// message of any other kind changes nothing.
void apply_picker_message(FilesViewState& state, picker::PickerMessage message) {
    if (auto* chosen = std::get_if<picker::PickerChosen>(&message)) {
        state.chosen_file = std::move(chosen->file);
        state.notice.reset();
    } else if (const auto* failed = std::get_if<picker::PickerFailed>(&message)) {
        state.notice = std::string(file_sharing_error_text(failed->code));
    } else if (std::holds_alternative<picker::PickerUnavailable>(message)) {
        state.notice = std::string(kChooserFailedText);
    }
}

// Without a path the user is asked for a file; with one, the dropped file is checked instead. A
// true result from start_file_picker means it did not start. The outcome of a started one arrives
// later, through poll_file_picker in take_picker_and_drops.
void start_picker(FilesViewState& state, std::optional<std::filesystem::path> path, const FilesFrame& frame) {
    if (picker::start_file_picker(state.picker, std::move(path), frame.picker))
        state.notice = std::string(kChooserFailedText);
}

std::optional<FileSharingAction> offer_card(widgets::WidgetRegistry& widgets, const TransferView& offer,
                                            const theme::Palette& p) {
    std::optional<FileSharingAction> action;
    // Several offers can be on screen at once, each with an "Accept" and a "Decline"; without the
    // id on the stack their buttons would share one ImGui identity.
    push_transfer_id(offer.id);
    widgets::card(widgets, p, [&] {
        const std::string title = fmt::format("{} wants to send you a file", peer_text(offer));
        label(title, p.text, semibold_title());
        widgets.record_last_item("offer", title, true, offer.file_name);
        label(fmt::format("{} \u00b7 {}", offer.file_name, text::format_byte_size(offer.total_bytes)), p.text_muted);
        gap(kInnerGap);
        if (widgets::action_button(widgets, "Accept", widgets::primary_button(p))) action = AcceptOffer{offer.id};
        ImGui::SameLine();
        if (widgets::action_button(widgets, "Decline", widgets::secondary_button(p))) action = DeclineOffer{offer.id};
    });
    ImGui::PopID();
    return action;
}

// Paints only and adds no ImGui item, so it takes neither layout space nor clicks; the row's frame
// handles those. In a 56 high row the centre is 23 from the left and 28 down, and the ring ends at
// 30, leaving 14 before the text at 44.
void draw_radio(ImVec2 row_min, float row_height, bool selected, const theme::Palette& p) {
    ImDrawList& painter = *ImGui::GetWindowDrawList();
    const ImVec2 centre(row_min.x + 23, row_min.y + row_height / 2);
    painter.AddCircle(centre, 7, straight_alpha(selected ? p.accent : p.border), 24, 1.5F);
    if (selected) painter.AddCircleFilled(centre, 3.5F, straight_alpha(p.accent), 16);
}

// The member rows; returns the identity clicked this frame.
void member_rows(widgets::WidgetRegistry& widgets, FilesViewState& state, const SharingSnapshot& snapshot,
                 const theme::Palette& p) {
    // Becomes true once a clickable row holds the selection or is clicked. It stays false when the
    // selected device has left the snapshot or no longer accepts files, and the selection is then
    // dropped after the loop.
    bool selection_offered = false;
    ImGui::PushID("files-receiver");
    for (std::size_t i = 0; i < snapshot.members.size(); ++i) {
        const auto& member = snapshot.members[i];
        const bool clickable = !member.member.not_accepting;
        // Read before this row's click is known, so a newly clicked row is drawn as selected from
        // the next frame on.
        const bool selected = clickable && state.selected_recipient == member.identity;
        if (i > 0) gap(kRowGap);
        // The row's corner is read before the frame is drawn, because drawing moves the cursor;
        // the hover test and all painting in the row are measured from it.
        const ImVec2 min = ImGui::GetCursorScreenPos();
        const float width = ImGui::GetContentRegionAvail().x;
        // The fill colour must be known before the frame exists, so hover is worked out from the
        // row's rectangle and not asked of the finished item.
        const bool hovered =
            clickable && ImGui::IsMouseHoveringRect(min, ImVec2(min.x + width, min.y + kMemberRowHeight));
        const Color32 fill = selected  ? theme::lerp_color32(p.surface, p.selection, 0.34F)
                             : hovered ? theme::lerp_color32(p.surface, p.accent_wash, 0.20F)
                                       : p.surface;
        if (!clickable) ImGui::BeginDisabled();
        const auto response = widgets::ui_frame_scope(
            member.identity, ImVec2(width, kMemberRowHeight), fill, 1.5F, selected ? p.accent : p.border, 14, [&] {
                draw_radio(min, kMemberRowHeight, selected, p);
                ImDrawList& painter = *ImGui::GetWindowDrawList();
                const std::string& name = member.member.display_name;
                ImFont* name_font = semibold_name();
                const float middle = min.y + kMemberRowHeight / 2;
                painter.AddText(
                    name_font, name_font->FontSize, ImVec2(min.x + 44, middle - 9 - name_font->FontSize / 2),
                    straight_alpha(clickable ? p.text : p.text_muted), name.data(), name.data() + name.size());
                ImFont* small = theme::font_or_current(theme::fonts().small);
                const std::string_view line = clickable ? "Ready to receive" : "Needs a Korvane update";
                painter.AddText(small, small->FontSize, ImVec2(min.x + 44, middle + 9 - small->FontSize / 2),
                                straight_alpha(clickable ? p.text_muted : p.warning), line.data(),
                                line.data() + line.size());
            });
        if (!clickable) ImGui::EndDisabled();
        widgets.record_last_item("member", member.member.display_name, clickable, selected ? "selected" : "");
        // The clickable test is repeated here so that a device that cannot receive is not
        // selected, whatever the frame's response says.
        if (clickable && response.clicked) {
            state.selected_recipient = member.identity;
            selection_offered = true;
        } else if (selected) {
            selection_offered = true;
        }
    }
    ImGui::PopID();
    // A selection that no clickable row offers any more is let go.
    if (!selection_offered) state.selected_recipient.reset();
}

std::optional<FileSharingAction> send_card(widgets::WidgetRegistry& widgets, FilesViewState& state,
                                           const SharingSnapshot& snapshot, const theme::Palette& p,
                                           const FilesFrame& frame) {
    std::optional<FileSharingAction> action;
    widgets::card(widgets, p, [&] {
        const float width = ImGui::GetContentRegionAvail().x;
        const auto choose_button = [&] {
            // The flag is passed in and EndDisabled is called unconditionally, so the pair stays
            // balanced even when the click between them starts a picker and changes state.picker.
            ImGui::BeginDisabled(state.picker.has_value());
            if (widgets::action_button(widgets, "Choose file\u2026", widgets::secondary_button(p)))
                start_picker(state, std::nullopt, frame);
            ImGui::EndDisabled();
        };
        if (width < kNarrowWidth) {
            widgets::section_heading(widgets, "Send a file", "Files go straight to your other device, encrypted.",
                                     p.text, p.text_muted);
            gap(10);
            choose_button();
        } else {
            // The heading takes the width less the button's room; the
            // button ends the row.
            const float left = ImGui::GetCursorPosX();
            // The group turns heading and subtitle into one item, so SameLine places the button
            // beside both. With a width of 500 the text wraps 330 from the left edge, which is
            // where the button begins.
            ImGui::BeginGroup();
            ImGui::PushTextWrapPos(left + width - kHeadingButtonRoom);
            widgets::section_heading(widgets, "Send a file", "Files go straight to your other device, encrypted.",
                                     p.text, p.text_muted);
            ImGui::PopTextWrapPos();
            ImGui::EndGroup();
            ImGui::SameLine(left + width - kHeadingButtonRoom);
            choose_button();
        }
        gap(kInnerGap);
        widgets::ui_frame_scope(widgets::FrameStyle{.margin_left = 14,
                                                    .margin_right = 14,
                                                    .margin_top = 14,
                                                    .margin_bottom = 14,
                                                    .fill = p.surface_muted,
                                                    .rounding = 14},
                                [&] {
                                    // A running picker hides the chosen file without clearing it,
                                    // so a choice that ends without a new file brings the old one
                                    // back.
                                    if (state.picker) {
                                        label("Choosing a file\u2026", p.text_muted);
                                        widgets.record_last_item("file-zone", "Choosing a file\u2026");
                                    } else if (state.chosen_file) {
                                        label(state.chosen_file->name, p.text, semibold_name());
                                        widgets.record_last_item("file-zone", state.chosen_file->name, true,
                                                                 text::format_byte_size(state.chosen_file->size));
                                        label(text::format_byte_size(state.chosen_file->size), p.text_muted);
                                    } else {
                                        label("Choose a file, or drop one here.", p.text_muted);
                                        widgets.record_last_item("file-zone", "Choose a file, or drop one here.");
                                    }
                                });
        gap(kInnerGap);
        const bool available = snapshot.status == kSharingAvailable;
        if (available) {
            label("Send to", p.text, theme::font_or_current(theme::fonts().label), false);
            gap(3);
            if (snapshot.members.empty()) {
                label("No other devices are connected right now.", p.text_muted);
                // member_rows does not run for an empty list, so the selection has to be dropped
                // here too.
                state.selected_recipient.reset();
            } else {
                member_rows(widgets, state, snapshot, p);
            }
            if (snapshot.visibility == sharing::kHidden) {
                gap(kRowGap);
                label("This device is hidden from other devices. You can still send files to them.", p.text_muted);
            }
            gap(kInnerGap);
        } else {
            // Sharing that stops being available forgets the recipient; once it is back, the user
            // has to pick one again before sending.
            state.selected_recipient.reset();
        }
        // Worked out after the choose button and the member rows, so a picker started or a
        // selection dropped in this frame already counts. It also guards the two dereferences in
        // SendFile, which is why the click is tested together with it.
        const bool ready = available && state.chosen_file && state.selected_recipient && !state.picker;
        ImGui::BeginDisabled(!ready);
        if (widgets::action_button(widgets, "Send", widgets::primary_button(p)) && ready)
            action = SendFile{*state.selected_recipient, state.chosen_file->path};
        ImGui::EndDisabled();
    });
    return action;
}

// Expects a fill from 0 to 1, as transfer_progress returns it: 0.25 of a 400 wide bar paints 100.
// The corner is read before the dummy reserves the space, since the dummy moves the cursor past
// the bar.
void progress_bar(widgets::WidgetRegistry& widgets, const TransferView& transfer, float fill, const theme::Palette& p) {
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    ImGui::Dummy(ImVec2(width, kProgressHeight));
    ImDrawList& painter = *ImGui::GetWindowDrawList();
    painter.AddRectFilled(min, ImVec2(min.x + width, min.y + kProgressHeight), straight_alpha(p.surface_muted), 14);
    if (fill > 0)
        painter.AddRectFilled(min, ImVec2(min.x + width * fill, min.y + kProgressHeight), straight_alpha(p.accent), 14);
    widgets.record_last_item("progress", transfer.file_name, true, fmt::format("{:.3f}", fill));
}

std::optional<FileSharingAction> transfers_card(widgets::WidgetRegistry& widgets, const SharingSnapshot& snapshot,
                                                const theme::Palette& p) {
    std::optional<FileSharingAction> action;
    widgets::card(widgets, p, [&] {
        widgets::section_heading(widgets, "Transfers", "Files you send and receive appear here.", p.text, p.text_muted);
        for (const auto& row : snapshot.rows) {
            const TransferView transfer = transfer_view_of(row);
            // Waiting offers have their own cards above. The skip comes before push_transfer_id,
            // so no id is left on the stack.
            if (is_waiting_offer(transfer)) continue;
            gap(kRowGap);
            push_transfer_id(transfer.id);
            const auto texts = file_transfer_view_of(transfer);
            widgets::setting_row(
                widgets, ImGui::GetContentRegionAvail().x - kTransferButtonRoom,
                [&] {
                    label(transfer.file_name, p.text, semibold_name());
                    label(home_service::file_transfer_line(texts), p.text_muted);
                },
                [&](widgets::RowRight right) {
                    // One button slot serves both cases: a running transfer can only be cancelled,
                    // an ended one only dismissed.
                    const bool finished = is_finished(transfer);
                    const std::string_view text = finished ? "Dismiss" : "Cancel";
                    const ImVec2 size(widgets::kButtonMinWidth, widgets::kButtonHeight);
                    right.place(size);
                    const auto style = finished ? widgets::secondary_button(p) : widgets::danger_outline_button(p);
                    if (widgets::action_button(widgets, text, style)) {
                        if (finished) {
                            action = DismissTransfer{transfer.id};
                        } else {
                            action = CancelTransfer{transfer.id};
                        }
                    }
                });
            // Waiting and ended transfers have no progress value, so their rows go straight from
            // the texts to the status line.
            if (const auto fill = transfer_progress(transfer)) {
                gap(6);
                progress_bar(widgets, transfer, *fill, p);
            }
            gap(6);
            const auto status = home_service::file_transfer_status_text(texts);
            label(status.text, tone_colour(status.tone, p));
            widgets.record_last_item("transfer", transfer.file_name, true, status.text);
            ImGui::PopID();
        }
    });
    return action;
}

}  // namespace

// The result is never null: without a controller, or before it has a view, callers get a default
// snapshot. Holding the shared pointer keeps that snapshot alive while a frame is drawn from it.
std::shared_ptr<const SharingSnapshot> take_sharing_snapshot(const sharing::SharingState* controller) {
    if (controller == nullptr) return std::make_shared<const SharingSnapshot>();
    auto view = controller->view();
    return view ? view : std::make_shared<const SharingSnapshot>();
}

// No card means sharing is available. Status 0 and any number not listed fall to the default, so
// an unknown status reads as not connected.
std::optional<StatusCardText> sharing_status_card(std::uint8_t status) {
    switch (status) {
        case 1: return StatusCardText{"Connecting", "File sharing starts when your Home connects."};
        case 2:
            return StatusCardText{"Your Home needs an update",
                                  "Update Korvane on your Home host to share files between devices."};
        case 3:
            return StatusCardText{"Paired devices only",
                                  "This device connects with a password. Pair it with your Home to share files."};
        case 4:
            return StatusCardText{"Turned off by your Home",
                                  "File sharing is turned off by your Home. It can be turned on again in the Home "
                                  "host settings."};
        case kSharingAvailable: return std::nullopt;
        case 6: return StatusCardText{"Reconnecting", "File sharing continues when your Home is back."};
        default: return StatusCardText{"Not connected", "Connect to your Home to send and receive files."};
    }
}

// A code past the end of the table, such as 200, gets the first text, the one about connecting,
// instead of reading out of bounds.
std::string_view file_sharing_error_text(std::uint8_t code) {
    return code < kErrorTexts.size() ? kErrorTexts[code] : kErrorTexts[0];
}

// Only the value 1 marks a row as incoming; any other counts as outgoing. The row's class and
// detail numbers are copied unchanged, and is_waiting_offer, is_finished, transfer_progress and
// file_transfer_view_of read their meaning.
TransferView transfer_view_of(const sharing::TransferRow& row) {
    TransferView view;
    view.file_name = row.file_name;
    view.peer_name = row.peer_name;
    if (row.saved_path) view.saved_path = std::filesystem::path(*row.saved_path);
    view.total_bytes = row.total_bytes;
    view.done_bytes = row.transferred_bytes;
    view.rate_bytes_per_second = row.rate;
    view.incoming = row.incoming == 1;
    view.state = row.row_class;
    view.end_reason = row.row_detail;
    view.id = row.id;
    return view;
}

// The direction matters: an outgoing transfer in state 1 is not an offer to answer here and stays
// in the transfers list.
bool is_waiting_offer(const TransferView& transfer) {
    return transfer.incoming && transfer.state == 1;
}

// States 0 to 4 are still under way, 5 is done, 6 declined and anything higher failed. A new
// running state numbered above 4 would therefore show "Dismiss" in place of "Cancel".
bool is_finished(const TransferView& transfer) {
    return transfer.state >= 5;
}

home_service::FileTransferView file_transfer_view_of(const TransferView& transfer) {
    using home_service::FileTransferState;
    home_service::FileTransferView view;
    view.direction = transfer.incoming ? home_service::FileTransferDirection::Incoming
                                       : home_service::FileTransferDirection::Outgoing;
    view.peer_name = transfer.peer_name;
    // States from 7 up all count as failed. An end reason of 255 means none was given and leaves
    // failure unset; a reason of 10, for example, is passed on as 10.
    switch (transfer.state) {
        case 0: view.state = FileTransferState::WaitingForPeer; break;
        case 1: view.state = FileTransferState::WaitingForUser; break;
        case 2: view.state = FileTransferState::InProgress; break;
        case 3: view.state = FileTransferState::Checking; break;
        case 4: view.state = FileTransferState::Saving; break;
        case 5: view.state = FileTransferState::Done; break;
        case 6: view.state = FileTransferState::Declined; break;
        default:
            view.state = FileTransferState::Failed;
            if (transfer.end_reason != 255) view.failure = transfer.end_reason;
            break;
    }
    view.bytes_done = transfer.done_bytes;
    view.bytes_total = transfer.total_bytes;
    // A rate of zero is left unset, so it reads as unknown and not as a measured speed of nothing.
    if (transfer.rate_bytes_per_second > 0) view.rate = transfer.rate_bytes_per_second;
    view.size = transfer.total_bytes;
    view.saved_path = transfer.saved_path;
    return view;
}

// Only states 2 to 4 have a bar. Checking and saving show it full, since they follow the copying;
// in state 2 it is the share of bytes done, so 50 of 200 gives 0.25.
std::optional<float> transfer_progress(const TransferView& transfer) {
    if (transfer.state == 3 || transfer.state == 4) return 1.0F;
    if (transfer.state != 2) return std::nullopt;
    // An empty file counts as complete, which also avoids dividing zero by zero.
    if (transfer.total_bytes == 0) return 1.0F;
    // The clamp keeps a count above the total from painting past the bar's end: 300 of 200 gives
    // 1.
    const std::uint64_t done = std::min(transfer.done_bytes, transfer.total_bytes);
    return static_cast<float>(static_cast<double>(done) / static_cast<double>(transfer.total_bytes));
}

// Tells whether an offer has appeared since the last look. With offer A seen, a snapshot holding A
// and B returns true and a later one holding only B returns false. Asking again about an unchanged
// version returns false at once.
bool watch_incoming_offers(FilesViewState& state, const SharingSnapshot& snapshot) {
    if (state.seen_generation == snapshot.version) return false;
    state.seen_generation = snapshot.version;
    std::set<TransferId> waiting;
    for (const auto& row : snapshot.rows)
        if (is_waiting_offer(transfer_view_of(row))) waiting.insert(row.id);
    const bool fresh =
        std::any_of(waiting.begin(), waiting.end(), [&](const auto& id) { return !state.seen_offer_ids.contains(id); });
    // The set is replaced, not extended, so it holds only offers still waiting and an id that
    // leaves and comes back counts as new. The comparison above needs the old set and must run
    // first.
    state.seen_offer_ids = std::move(waiting);
    return fresh;
}

void take_picker_and_drops(FilesViewState& state, const FilesFrame& frame) {
    // Polling comes before the drop test because that test looks at the same picker state.
    if (auto message = picker::poll_file_picker(state.picker)) apply_picker_message(state, std::move(*message));
    // A modal over the tab takes the drops; a running check ignores them.
    if (frame.dropped.empty() || frame.modal_open || state.picker) return;
    // Several files at once are refused as a whole; taking the first would send one the user may
    // not have meant.
    if (frame.dropped.size() > 1) {
        state.notice = std::string(kDropOneFileText);
        return;
    }
    start_picker(state, frame.dropped.front(), frame);
}

std::optional<FileSharingAction> files_tab_view(widgets::WidgetRegistry& widgets, FilesViewState& state,
                                                const SharingSnapshot& snapshot, const theme::Palette& p,
                                                const FilesFrame& frame) {
    // 1.
    take_picker_and_drops(state, frame);
    std::optional<FileSharingAction> action;
    // An empty result must not overwrite an earlier one: without the test, the send card's nothing
    // would erase an "Accept" clicked on an offer card in the same frame.
    const auto take = [&](std::optional<FileSharingAction> next) {
        if (next) action = std::move(next);
    };
    // 2.
    if (const auto card = sharing_status_card(snapshot.status)) {
        widgets::card(widgets, p, [&] {
            label(card->title, p.text, semibold_title());
            widgets.record_last_item("status", card->title, true, card->text);
            label(card->text, p.text_muted);
        });
        gap(kGap);
    }
    // 3.
    if (state.notice) {
        widgets::notice_box(widgets, *state.notice, p);
        gap(kGap);
    }
    // 4.
    bool any_listed = false;
    // Offers are drawn in this pass; other rows are only noted, so that the transfers card appears
    // after the send card and not at all when it would be empty.
    for (const auto& row : snapshot.rows) {
        const TransferView transfer = transfer_view_of(row);
        if (!is_waiting_offer(transfer)) {
            any_listed = true;
            continue;
        }
        take(offer_card(widgets, transfer, p));
        gap(kGap);
    }
    // 5 to 8.
    take(send_card(widgets, state, snapshot, p, frame));
    if (any_listed) {
        gap(kGap);
        take(transfers_card(widgets, snapshot, p));
    }
    return action;
}

std::expected<sharing::FileSource, std::uint8_t> open_outgoing_file(const std::filesystem::path& path) {
    // The name is checked before the file is opened, because it goes along with the file to the
    // transfer source. A path ending in a slash has an empty file name and is refused here.
    std::string name = path.filename().native();
    if (name.empty() || name == "." || name == ".." || !platform::text::is_valid_utf8(name))
        return std::unexpected(sharing::send_result::kInvalidName);
    // Without O_NONBLOCK, opening a pipe would wait for a writer.
    platform::io::OwnedFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file) return std::unexpected(sharing::send_result::kFileUnreadable);
    // The type is asked of the open descriptor and not of the path, so the answer holds for the
    // very file that will be read, even if the path is replaced meanwhile.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return std::unexpected(sharing::send_result::kFileUnreadable);
    if (!S_ISREG(info.st_mode)) return std::unexpected(sharing::send_result::kNotRegularFile);
    // Non-blocking mode was needed only for the open; now that the file is known to be regular,
    // the flag is cleared and the other flags are kept.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return std::unexpected(sharing::send_result::kFileUnreadable);
    auto source = corvat::file_transfer::io::open_transfer_source(std::move(file), std::move(name), std::nullopt);
    // The transfer engine has its own error codes; they are translated here so that callers see
    // only sharing codes, which index the error texts.
    if (!source) return std::unexpected(sharing::send_result_from_engine(sharing::engine_code(source.error())));
    return std::move(*source);
}

void run_file_sharing_action(FilesViewState& state, const FileSharingAction& action,
                             sharing::SharingState* controller) {
    using namespace sharing::send_result;
    // Dismissing yields no result code, so it is handled apart: it clears the notice even when
    // there is no controller.
    if (std::holds_alternative<DismissTransfer>(action)) {
        if (controller != nullptr) controller->dismiss_transfer(std::get<DismissTransfer>(action).id);
        state.notice.reset();
        return;
    }
    // The starting value stands when there is no controller, so any other action then ends with
    // the matching error notice.
    std::uint8_t result = kNotConnected;
    if (controller != nullptr) {
        if (const auto* accept = std::get_if<AcceptOffer>(&action)) {
            // The state declines an offer that does not fit with the
            // no-space reason itself and reports 10 (or the decline's error).
            result = controller->accept_offer(accept->id);
        } else if (const auto* decline = std::get_if<DeclineOffer>(&action)) {
            result = controller->decline_offer(decline->id, false);
        } else if (const auto* cancel = std::get_if<CancelTransfer>(&action)) {
            result = controller->cancel_transfer(cancel->id);
        } else if (const auto* send = std::get_if<SendFile>(&action)) {
            // The file is opened only now, so one that was deleted or replaced after being chosen
            // is noticed at this point and reported as a notice.
            auto source = open_outgoing_file(send->path);
            if (!source) {
                result = source.error();
            } else {
                auto offered = controller->offer_file(send->recipient, std::move(*source));
                result = offered ? kDone : offered.error();
                // Only an accepted offer clears the chosen file; after a failure it stays, so the
                // user can press "Send" again.
                if (offered) state.chosen_file.reset();
            }
        }
    }
    // Success also removes the notice of an earlier failure. A result of 10, for example, shows
    // the text about free space.
    if (result == kDone) {
        state.notice.reset();
    } else {
        state.notice = std::string(file_sharing_error_text(result));
    }
}

// Returns true only in the frame the box is toggled, when visible already holds the new value;
// passing the change on is left to the caller.
bool visibility_card(widgets::WidgetRegistry& widgets, bool& visible, const theme::Palette& p) {
    bool changed = false;
    widgets::card(widgets, p, [&] {
        ImGui::PushID("sharing-visibility");
        // ImGui reads the label up to its terminating zero, not by the view's length, so
        // kVisibleLabel has to view a whole string literal.
        changed = ImGui::Checkbox(kVisibleLabel.data(), &visible);
        widgets.record_last_item("switch", kVisibleLabel, true, visible ? "on" : "off");
        label(kVisibleHint, p.text_muted);
        ImGui::PopID();
    });
    return changed;
}

}  // namespace korvane::mesh_vpn::ui::files
