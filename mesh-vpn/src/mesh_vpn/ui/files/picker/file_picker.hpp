// Choosing the one file the Files tab sends: the desktop's file chooser, or
// a file dropped on the window. Either road runs on a thread of its own
// named "file-picker" (the chooser blocks until the user answers, and a
// slow file system must never stall drawing), checks the file there and
// hands back exactly one `PickerMessage` on a one-slot channel, which the
// tab polls once per frame. At most one such task runs for the window.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvane::mesh_vpn::ui::files::picker {

// The chooser's title.
inline constexpr std::string_view kChooserTitle = "Choose a file to send";
inline constexpr std::uint64_t kMaxChosenFileBytes = 4'294'967'296ULL;

struct ChosenFile {
    std::filesystem::path path;
    // The path's last component, valid UTF-8.
    std::string name;
    std::uint64_t size = 0;
    friend bool operator==(const ChosenFile&, const ChosenFile&) = default;
};

struct PickerChosen {
    ChosenFile file;
};
// The chooser was closed without a file.
struct PickerCancelled {};
// The file failed a check: the sharing error code (6, 7, 5 or 8).
struct PickerFailed {
    std::uint8_t code = 6;
};
// There is no chooser to open (no session bus, no desktop portal).
struct PickerUnavailable {};
using PickerMessage = std::variant<PickerChosen, PickerCancelled, PickerFailed, PickerUnavailable>;

// The checks of a chosen or dropped file, in order: its metadata can be
// read (else 6), it is a regular file (else 7), of at most 4 GiB (else 5),
// and its last path component is valid UTF-8 (else 8). Only the metadata
// is read (links are followed): a pipe is reported, never opened.
std::expected<ChosenFile, std::uint8_t> inspect_chosen_file(const std::filesystem::path& path);

namespace detail {
struct PickerChannelState;
}

// The task's end of the one-slot channel. Dropping it without a send
// closes the channel.
class PickerSender {
public:
    explicit PickerSender(std::shared_ptr<detail::PickerChannelState> state);
    PickerSender(PickerSender&&) noexcept = default;
    PickerSender& operator=(PickerSender&&) noexcept;
    ~PickerSender();

    // Succeeds while the receiving end exists and nothing was sent yet;
    // otherwise hands the message back.
    std::expected<void, PickerMessage> send(PickerMessage message);

private:
    void close();
    std::shared_ptr<detail::PickerChannelState> state_;
};

// The window's end.
class PickerReceiver {
public:
    explicit PickerReceiver(std::shared_ptr<detail::PickerChannelState> state);
    PickerReceiver(PickerReceiver&&) noexcept = default;
    PickerReceiver& operator=(PickerReceiver&&) noexcept;
    ~PickerReceiver();

    struct Waiting {};
    struct Closed {};
    std::variant<Waiting, PickerMessage, Closed> try_receive();

private:
    void close();
    std::shared_ptr<detail::PickerChannelState> state_;
};

std::pair<PickerSender, PickerReceiver> picker_channel();

// The `picker` of the Files tab's state: empty, or the receiver of the
// running task.
using PickerSlot = std::optional<PickerReceiver>;

// Nothing while the slot is empty or the task has not answered; its
// message once it has (the slot emptied); `PickerFailed{6}` when the task
// ended without answering (the slot emptied).
std::optional<PickerMessage> poll_file_picker(PickerSlot& slot);

// What the chooser answered: a path, a closed chooser, or no chooser.
struct ChooserPath {
    std::filesystem::path path;
};
struct ChooserCancelled {};
struct ChooserUnavailable {};
using ChooserAnswer = std::variant<ChooserPath, ChooserCancelled, ChooserUnavailable>;
// Opens a chooser for one file under `title` and waits for the answer.
using FileChooser = std::function<ChooserAnswer(std::string_view title)>;

// What the task needs of the window: the repaint request (the only call
// into the window it makes) and the chooser.
struct PickerContext {
    std::function<void()> repaint;
    FileChooser chooser;
};

// The body of the "file-picker" thread: the chooser without a path (a
// dropped file's path is checked directly), the check, then one send and,
// when the window took it, a repaint request.
void file_picker_task(PickerSender sender, std::optional<std::filesystem::path> path, PickerContext context);

// Starts the task unless one runs (then a given path is dropped and the
// call reports no failure). True when the thread could not be started;
// the slot then stays empty.
bool start_file_picker(PickerSlot& slot, std::optional<std::filesystem::path> path, PickerContext context);

}  // namespace korvane::mesh_vpn::ui::files::picker
