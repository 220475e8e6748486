// The Files tab: whether sharing works right now and why not, the offers
// other devices make this device (Accept, Decline), the "Send a file" card
// (choose or drop one file, pick the receiving device, send) and the list
// of transfers with their progress, Cancel and Dismiss; and the visibility
// card the Settings tab shows.
//
// Every frame the window copies the sharing state (`take_sharing_snapshot`),
// the tab draws from that copy and its own `FilesViewState` and returns at
// most one `FileSharingAction`, which `run_file_sharing_action` carries out
// after the tab was drawn. Nothing here waits: the chooser and the check of
// a dropped file run on the picker's thread.
#pragma once

#include "mesh_vpn/home_service/file_transfer_text.hpp"
#include "mesh_vpn/sharing/session/sharing_state.hpp"
#include "mesh_vpn/ui/files/picker/file_picker.hpp"
#include "mesh_vpn/ui/theme/palette.hpp"
#include "mesh_vpn/ui/widgets/widget_registry.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::mesh_vpn::ui::files {

using SharingSnapshot = sharing::SharingView;
using sharing::TransferId;

// The frame's copy of the sharing state: the published snapshot (taken
// under the state's lock), or an empty one without a state.
std::shared_ptr<const SharingSnapshot> take_sharing_snapshot(const sharing::SharingState* controller);

// The snapshot's status byte.
inline constexpr std::uint8_t kSharingNotConnected = 0;
inline constexpr std::uint8_t kSharingAvailable = 5;

struct StatusCardText {
    std::string_view title;
    std::string_view text;
};
// The status card of `status`; none when sharing is available.
std::optional<StatusCardText> sharing_status_card(std::uint8_t status);

// The text of a sharing error code; codes outside 1-13 read as code 0.
std::string_view file_sharing_error_text(std::uint8_t code);

inline constexpr std::string_view kDropOneFileText = "Drop one file at a time.";
inline constexpr std::string_view kChooserFailedText = "The file dialog couldn't open. Drop a file here instead.";

// One transfer as the tab shows it. `state`: 0 waiting for the peer, 1
// waiting for this user's answer, 2 moving data, 3 checking, 4 saving, 5
// finished, 6 declined, 7 and 8 ended with `end_reason`.
struct TransferView {
    std::string file_name;
    std::optional<std::string> peer_name;
    std::optional<std::filesystem::path> saved_path;
    std::uint64_t total_bytes = 0;
    std::uint64_t done_bytes = 0;
    std::uint64_t rate_bytes_per_second = 0;
    bool incoming = false;
    std::uint8_t state = 0;
    std::uint8_t end_reason = 255;
    TransferId id{};
};
TransferView transfer_view_of(const sharing::TransferRow& row);
// An incoming transfer in state 1.
bool is_waiting_offer(const TransferView& transfer);
bool is_finished(const TransferView& transfer);
// The record the transfer texts are made from.
home_service::FileTransferView file_transfer_view_of(const TransferView& transfer);
// The progress bar's fill (0 to 1) in states 2 to 4; none otherwise.
std::optional<float> transfer_progress(const TransferView& transfer);

struct FilesViewState {
    // The offers already announced with the window's attention request.
    std::optional<std::uint64_t> seen_generation;
    std::set<TransferId> seen_offer_ids;
    picker::PickerSlot picker;
    std::optional<picker::ChosenFile> chosen_file;
    std::optional<std::string> selected_recipient;
    std::optional<std::string> notice;
};

// Remembers the offers waiting for this device's answer in `snapshot` and
// tells whether one of them is new.
bool watch_incoming_offers(FilesViewState& state, const SharingSnapshot& snapshot);

struct AcceptOffer {
    TransferId id;
};
struct DeclineOffer {
    TransferId id;
};
struct CancelTransfer {
    TransferId id;
};
struct DismissTransfer {
    TransferId id;
};
struct SendFile {
    std::string recipient;
    std::filesystem::path path;
};
using FileSharingAction = std::variant<AcceptOffer, DeclineOffer, CancelTransfer, DismissTransfer, SendFile>;

// What the tab takes from the window's frame.
struct FilesFrame {
    // The paths dropped on the window this frame.
    std::vector<std::filesystem::path> dropped;
    // A modal is open over the tab: it takes the frame's drops.
    bool modal_open = false;
    picker::PickerContext picker;
};

// Step 1 on its own: the chooser's message, then this frame's drops.
void take_picker_and_drops(FilesViewState& state, const FilesFrame& frame);

// Draws the tab and returns the user's action, if any.
std::optional<FileSharingAction> files_tab_view(widgets::WidgetRegistry& widgets, FilesViewState& state,
                                                const SharingSnapshot& snapshot, const theme::Palette& palette,
                                                const FilesFrame& frame);

// Carries out `action` against `controller` (none: no sharing state) and
// puts its outcome into the notice line.
void run_file_sharing_action(FilesViewState& state, const FileSharingAction& action, sharing::SharingState* controller);

// Opens a file to offer: the path's name must be valid UTF-8 (else 8);
// opened without blocking (a pipe never stalls the window), it must be a
// regular file (else 7); any other failure to open gives 6; then the
// offer's own checks of size and name.
std::expected<sharing::FileSource, std::uint8_t> open_outgoing_file(const std::filesystem::path& path);

inline constexpr std::string_view kVisibleLabel = "Visible to other devices";
inline constexpr std::string_view kVisibleHint = "Other devices in your Home can send files here. You can always send.";

// The Settings tab's card: the checkbox and its explanation; true when the
// user changed `visible`.
bool visibility_card(widgets::WidgetRegistry& widgets, bool& visible, const theme::Palette& palette);

}  // namespace korvane::mesh_vpn::ui::files
