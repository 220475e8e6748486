/*
 * Checks one chosen or dropped file on a detached thread and hands the result to the polling side
 * through a mutex-guarded, one-slot channel. `start_file_picker` makes the channel, moves the
 * sending end into the thread and parks the receiving end in the slot. The task sends once and
 * then asks for a repaint; `poll_file_picker` takes the message and empties the slot, which lets
 * the next task start. Both ends share one `PickerChannelState` and mark themselves gone there
 * when destroyed, so neither has to outlive the other.
 */
#include "mesh_vpn/ui/files/picker/file_picker.hpp"

#include "mesh_vpn/ui/files/picker/picked_file.hpp"
#include "platform/logging/logger.hpp"

#include <pthread.h>

#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace korvane::mesh_vpn::ui::files::picker {

namespace detail {
// Owned jointly by both ends, with the other fields used only under `mutex`. `sent` stays true
// after the message is taken, so a second send is refused even though `message` is empty again.
struct PickerChannelState {
    std::mutex mutex;
    std::optional<PickerMessage> message;
    bool sent = false;
    bool sender_gone = false;
    bool receiver_gone = false;
};
}  // namespace detail

namespace {

constexpr std::string_view kLogTarget = "mesh_vpn::ui::files::picker";

std::uint8_t code_of(PickedFileError error) {
    switch (error) {
        case PickedFileError::Unreadable: return 6;
        case PickedFileError::NotRegularFile: return 7;
        case PickedFileError::TooLarge: return 5;
        case PickedFileError::InvalidName: return 8;
    }
    return 6;
}

PickerMessage checked(const std::filesystem::path& path) {
    auto inspected = inspect_chosen_file(path);
    if (!inspected) return PickerFailed{inspected.error()};
    return PickerChosen{std::move(*inspected)};
}

}  // namespace

std::expected<ChosenFile, std::uint8_t> inspect_chosen_file(const std::filesystem::path& path) {
    // `stat` reads the metadata without opening the file, so a pipe or a
    // device node is refused without blocking on it.
    auto picked = check_picked_file(path);
    if (!picked) return std::unexpected(code_of(picked.error()));
    return ChosenFile{std::move(picked->path), std::move(picked->name), picked->size};
}

PickerSender::PickerSender(std::shared_ptr<detail::PickerChannelState> state) : state_(std::move(state)) {}
PickerSender& PickerSender::operator=(PickerSender&& other) noexcept {
    if (this != &other) {
        // The old channel must be marked closed before its state is let go, or its receiver would
        // read `Waiting` for ever.
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}
PickerSender::~PickerSender() {
    close();
}
void PickerSender::close() {
    // A moved-from end holds no state, so destroying it does not close the channel that its
    // successor now holds.
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
}

std::expected<void, PickerMessage> PickerSender::send(PickerMessage message) {
    if (!state_) return std::unexpected(std::move(message));
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone || state_->sent) return std::unexpected(std::move(message));
    state_->message = std::move(message);
    state_->sent = true;
    return {};
}

PickerReceiver::PickerReceiver(std::shared_ptr<detail::PickerChannelState> state) : state_(std::move(state)) {}
PickerReceiver& PickerReceiver::operator=(PickerReceiver&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}
PickerReceiver::~PickerReceiver() {
    close();
}
void PickerReceiver::close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->message.reset();
}

std::variant<PickerReceiver::Waiting, PickerMessage, PickerReceiver::Closed> PickerReceiver::try_receive() {
    if (!state_) return Closed{};
    std::lock_guard lock(state_->mutex);
    // The message is tested before the flags: the task's sender is usually destroyed soon after
    // the send, and an answer not yet fetched would otherwise be lost as `Closed`.
    if (state_->message) {
        PickerMessage message = std::move(*state_->message);
        state_->message.reset();
        return message;
    }
    if (state_->sender_gone || state_->sent) return Closed{};
    return Waiting{};
}

std::pair<PickerSender, PickerReceiver> picker_channel() {
    auto state = std::make_shared<detail::PickerChannelState>();
    return {PickerSender(state), PickerReceiver(state)};
}

std::optional<PickerMessage> poll_file_picker(PickerSlot& slot) {
    if (!slot) return std::nullopt;
    auto received = slot->try_receive();
    if (std::holds_alternative<PickerReceiver::Waiting>(received)) return std::nullopt;
    // Emptied for a message and for `Closed` alike, so that a new task can start. `received` owns
    // the message, which therefore outlives the receiver.
    slot.reset();
    if (auto* message = std::get_if<PickerMessage>(&received)) return std::move(*message);
    return PickerFailed{6};
}

void file_picker_task(PickerSender sender, std::optional<std::filesystem::path> path, PickerContext context) {
    // Stays in place when the chooser answers `ChooserCancelled`, which neither test below
    // matches.
    PickerMessage message = PickerCancelled{};
    if (path) {
        message = checked(*path);
    } else if (!context.chooser) {
        message = PickerUnavailable{};
    } else {
        const ChooserAnswer answer = context.chooser(kChooserTitle);
        if (const auto* chosen = std::get_if<ChooserPath>(&answer)) {
            message = checked(chosen->path);
        } else if (std::holds_alternative<ChooserUnavailable>(answer)) {
            message = PickerUnavailable{};
        }
    }
    // The window's end may be gone: then the message is dropped.
    if (sender.send(std::move(message)) && context.repaint) context.repaint();
}

bool start_file_picker(PickerSlot& slot, std::optional<std::filesystem::path> path, PickerContext context) {
    // The slot itself has no lock, so starting and polling must happen on the same thread.
    if (slot) return false;
    auto [sender, receiver] = picker_channel();
    try {
        std::thread thread(
            [sender = std::move(sender), path = std::move(path), context = std::move(context)]() mutable {
                (void)pthread_setname_np(pthread_self(), "file-picker");
                // An exception that left the thread's function would end the whole process through
                // `std::terminate`.
                try {
                    file_picker_task(std::move(sender), std::move(path), std::move(context));
                } catch (const std::exception& error) {
                    // The sender goes with the task: the window reads a closed
                    // channel as a file that could not be read.
                    KLOG_WARN(kLogTarget, "the file chooser task failed",
                              platform::logging::field("error", std::string(error.what())));
                }
            });
        thread.detach();
    } catch (const std::system_error& error) {
        KLOG_WARN(kLogTarget, "cannot start the file chooser thread",
                  platform::logging::field("error", std::string(error.what())));
        return true;
    }
    // The thread may have sent its answer already; it waits in the shared state, so filling the
    // slot this late loses nothing.
    slot.emplace(std::move(receiver));
    return false;
}

}  // namespace korvane::mesh_vpn::ui::files::picker
