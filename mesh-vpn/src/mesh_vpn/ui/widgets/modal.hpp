// The window's modals ("pair-home", "edit-home", "remove-home", the access
// password prompt) and their one close rule: a click on the backdrop, or
// Escape while the modal is topmost and no popup of its own is open.
#pragma once

#include "mesh_vpn/ui/connections/storage/saved_home.hpp"

#include <cstdint>
#include <functional>

namespace korvane::mesh_vpn::ui::window {

// Opens the modal `id` when it is not open yet and begins it; false when it
// is not shown this frame (then `end_modal` is not called). `close_requested`
// tells whether the user asked this frame to close it.
bool begin_modal(const char* id, bool& close_requested);
// Ends the modal begun by `begin_modal`, closing it when `close` is set.
void end_modal(bool close);

// The remove-home dialog's state: 0 dismissed without removing, 1 chosen by
// its contents, 2 still open.
enum class RemoveHomeDecision : std::uint8_t { Dismissed = 0, Chosen = 1, Open = 2 };

using RemoveHomeContents = std::function<void(const connections::SavedHome& home, RemoveHomeDecision& decision)>;

inline constexpr const char* kRemoveHomeModal = "remove-home";

// Shows the "remove-home" modal for `home` with `contents` drawing inside
// it; a close request while the decision is still open dismisses it.
RemoveHomeDecision remove_home_dialog(const connections::SavedHome& home, const RemoveHomeContents& contents);

}  // namespace korvane::mesh_vpn::ui::window
