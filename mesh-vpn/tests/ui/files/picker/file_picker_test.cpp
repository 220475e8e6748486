// Choosing a file to send: the checks on real files (a pipe is reported
// without blocking), the one-slot channel and its poll, the picker thread
// with a chooser that answers, cancels or is missing, and the real portal
// road through a stand-in org.freedesktop.portal.Desktop on a private
// session bus.
#include "mesh_vpn/ui/files/picker/file_picker.hpp"
#include "mesh_vpn/ui/files/picker/portal_chooser.hpp"

#include "support/temp_folder.hpp"
#include "ui/support/private_session_bus.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace korvane::mesh_vpn::ui::files::picker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets the length with ftruncate and writes no data, so a file at the size limit takes almost no
// disk space. An existing file at the path is emptied first. The checks are EXPECT because the
// ASSERT macros can only be used in functions returning void.
fs::path sparse_file(const fs::path& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
}

TEST(InspectChosenFile, ChecksMetadataTypeSizeAndNameInThatOrder) {
    test_support::TempFolder folder;
    // The limit itself is still accepted and one byte more is refused, so this pair pins the
    // boundary from both sides.
    const fs::path exact = sparse_file(folder.path() / "four.bin", static_cast<off_t>(kMaxChosenFileBytes));
    const fs::path over = sparse_file(folder.path() / "over.bin", static_cast<off_t>(kMaxChosenFileBytes + 1));
    // The byte 0xff never occurs in valid UTF-8, yet a Linux file name may hold it. Three bytes
    // keep the size well under the limit, so only the name can cause the refusal.
    const fs::path bad_name = sparse_file(folder.path() / "\xff.bin", 3);
    const fs::path bad_and_large = sparse_file(folder.path() / "\xfe.bin", static_cast<off_t>(kMaxChosenFileBytes + 1));
    fs::create_directory(folder.path() / "folder");
    ASSERT_EQ(::mkfifo((folder.path() / "pipe").c_str(), 0600), 0);

    const auto ok = inspect_chosen_file(exact);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->name, "four.bin");
    EXPECT_EQ(ok->size, kMaxChosenFileBytes);
    EXPECT_EQ(ok->path, exact);

    // Codes expected from the check: 6 when the path can't be found, 7 when it is not a regular
    // file, 5 when it is too large, 8 when the name is unusable. A row with two faults shows which
    // one is reported first.
    const struct {
        fs::path path;
        std::uint8_t code;
    } refused[] = {
        {folder.path() / "missing.bin", 6},
        {folder.path() / "folder", 7},
        {over, 5},
        {bad_name, 8},
        // The size is checked before the name.
        {bad_and_large, 5},
    };
    for (const auto& c : refused)
        EXPECT_EQ(inspect_chosen_file(c.path), std::unexpected(c.code)) << c.path;

    // A pipe with no writer would block an open for reading forever.
    auto piped = std::async(std::launch::async, [&] { return inspect_chosen_file(folder.path() / "pipe"); });
    // The async launch policy matters here: a deferred task would never report ready from
    // wait_for. The time limit turns a blocked open into a failed assertion with a message.
    ASSERT_EQ(piped.wait_for(10s), std::future_status::ready) << "the check blocked on a pipe";
    // A pipe gets the same code as a folder, so the refusal comes from its type.
    EXPECT_EQ(piped.get(), std::unexpected(std::uint8_t{7}));
}

TEST(PickerChannel, HandsOverOneMessageAndReadsASilentEndAsUnreadable) {
    PickerSlot slot;
    EXPECT_FALSE(poll_file_picker(slot).has_value()) << "an empty slot";

    // The two ends share one message. The sender belongs to the task, while the receiver moves
    // into the slot, where its presence means a picker is still running.
    auto [sender, receiver] = picker_channel();
    slot.emplace(std::move(receiver));
    EXPECT_FALSE(poll_file_picker(slot).has_value());
    EXPECT_TRUE(slot.has_value()) << "no answer yet keeps the slot";
    ASSERT_TRUE(sender.send(PickerCancelled{}).has_value());
    EXPECT_FALSE(sender.send(PickerCancelled{}).has_value()) << "one message only";
    const auto message = poll_file_picker(slot);
    ASSERT_TRUE(message.has_value());
    EXPECT_TRUE(std::holds_alternative<PickerCancelled>(*message));
    // Delivering the message empties the slot, which is what lets a later start go ahead.
    EXPECT_FALSE(slot.has_value());

    // A task that dies without answering.
    {
        // Moving the sender into a variable of the inner block destroys it there, while the
        // receiver is already in the slot. The next poll then finds an end that closed without a
        // message.
        auto [silent, waiting] = picker_channel();
        slot.emplace(std::move(waiting));
        { [[maybe_unused]] PickerSender gone = std::move(silent); }
    }
    const auto died = poll_file_picker(slot);
    ASSERT_TRUE(died.has_value());
    ASSERT_TRUE(std::holds_alternative<PickerFailed>(*died));
    // The silent end is reported as a failure with the same code as a missing file, so the window
    // is not left waiting forever.
    EXPECT_EQ(std::get<PickerFailed>(*died).code, 6);
    EXPECT_FALSE(slot.has_value());

    // The window's end is gone: the message comes back to the task.
    auto [orphan, dropped] = picker_channel();
    { [[maybe_unused]] PickerReceiver gone = std::move(dropped); }
    // A failed send returns the message as the error value, so the caller still has it.
    const auto back = orphan.send(PickerCancelled{});
    ASSERT_FALSE(back.has_value());
    EXPECT_TRUE(std::holds_alternative<PickerCancelled>(back.error()));
}

// Waits (bounded) for the running task's one message.
std::optional<PickerMessage> wait_for_message(PickerSlot& slot) {
    // 2000 rounds of 5 ms give at least ten seconds. The loop also ends at once if the slot is
    // empty, since no task could then answer.
    for (int i = 0; i < 2000 && slot; ++i) {
        if (auto message = poll_file_picker(slot)) return message;
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

TEST(FilePickerTask, RunsOnItsOwnThreadOnceAtATimeAndAsksForARepaint) {
    test_support::TempFolder folder;
    const fs::path file = folder.path() / "notes.txt";
    std::ofstream(file) << "twelve bytes";

    // Guards release, thread_name and asked_title. The two counters are atomic because they are
    // also touched without this lock.
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> chooser_calls{0};
    std::atomic<int> repaints{0};
    std::string thread_name;
    std::string asked_title;
    PickerContext context{.repaint = [&] { ++repaints; },
                          .chooser = [&](std::string_view title) -> ChooserAnswer {
                              // Linux limits a thread name to 15 characters plus the closing null,
                              // so 16 bytes always suffice.
                              char name[16] = {};
                              pthread_getname_np(pthread_self(), name, sizeof name);
                              std::unique_lock lock(mutex);
                              // The test reads these strings later without the lock. That is sound
                              // because it first takes the same mutex and sees chooser_calls at 1,
                              // which orders these writes before its reads.
                              thread_name = name;
                              asked_title = title;
                              ++chooser_calls;
                              cv.notify_all();
                              // Holding the chooser here keeps the first task running while the
                              // test tries two more starts.
                              cv.wait(lock, [&] { return release; });
                              return ChooserPath{file};
                          }};
    PickerSlot slot;
    // A false result means no error. The ignored starts below return the same, so the proof that
    // they did nothing is the single chooser call and the answer naming notes.txt.
    ASSERT_FALSE(start_file_picker(slot, std::nullopt, context));
    ASSERT_TRUE(slot.has_value());
    // A second start (a chooser or a drop) while one runs is ignored.
    EXPECT_FALSE(start_file_picker(slot, folder.path() / "other.txt", context));
    EXPECT_FALSE(start_file_picker(slot, std::nullopt, context));
    {
        std::unique_lock lock(mutex);
        // The predicate is tested before waiting, so a notification sent before this line is not
        // lost.
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return chooser_calls.load() == 1; }));
        release = true;
    }
    cv.notify_all();
    const auto message = wait_for_message(slot);
    ASSERT_TRUE(message.has_value());
    ASSERT_TRUE(std::holds_alternative<PickerChosen>(*message));
    // The text "twelve bytes" is 12 characters long, hence the size 12.
    EXPECT_EQ(std::get<PickerChosen>(*message).file, (ChosenFile{file, "notes.txt", 12}));
    EXPECT_EQ(chooser_calls.load(), 1);
    EXPECT_EQ(thread_name, "file-picker");
    EXPECT_EQ(asked_title, "Choose a file to send");
    EXPECT_EQ(repaints.load(), 1);

    // A dropped path is checked without the chooser.
    ASSERT_FALSE(start_file_picker(slot, folder.path(), context));
    const auto dropped = wait_for_message(slot);
    ASSERT_TRUE(dropped.has_value());
    ASSERT_TRUE(std::holds_alternative<PickerFailed>(*dropped));
    // The dropped path is the folder itself, so the task reports 7, just as the direct check does.
    EXPECT_EQ(std::get<PickerFailed>(*dropped).code, 7);
    EXPECT_EQ(chooser_calls.load(), 1);
}

TEST(FilePickerTask, ReportsACancelledAndAMissingChooser) {
    const struct {
        const char* label;
        FileChooser chooser;
        bool cancelled;
    } cases[] = {
        {"closed without a file", [](std::string_view) -> ChooserAnswer { return ChooserCancelled{}; }, true},
        {"no portal", [](std::string_view) -> ChooserAnswer { return ChooserUnavailable{}; }, false},
        {"no chooser at all", nullptr, false},
    };
    // The repaint callback is left null in every case, so the task must also finish without one. A
    // null chooser is not an error from the start call; it arrives as a message like the others.
    for (const auto& c : cases) {
        PickerSlot slot;
        ASSERT_FALSE(start_file_picker(slot, std::nullopt, {.repaint = nullptr, .chooser = c.chooser})) << c.label;
        const auto message = wait_for_message(slot);
        ASSERT_TRUE(message.has_value()) << c.label;
        EXPECT_EQ(std::holds_alternative<PickerCancelled>(*message), c.cancelled) << c.label;
        EXPECT_EQ(std::holds_alternative<PickerUnavailable>(*message), !c.cancelled) << c.label;
    }
}

// The scheme matches in any letter case, and the host may be absent or localhost. Escapes decode
// to raw bytes, so %20 gives a space and %ff passes here, although the later name check refuses
// such a byte. An escaped null is rejected, since it would end the path early in C calls, as are
// cut-off or non-hex escapes.
TEST(FileUri, OnlyLocalFileAddressesBecomePaths) {
    const struct {
        const char* uri;
        std::optional<fs::path> path;
    } cases[] = {
        {"file:///home/u/a%20b%25.txt", fs::path("/home/u/a b%.txt")},
        {"FILE://localhost/tmp/x", fs::path("/tmp/x")},
        {"file:///tmp/%C3%A9t%C3%A9", fs::path("/tmp/\u00e9t\u00e9")},
        {"file:///tmp/%ff", fs::path("/tmp/\xff")},
        {"file://server/share/x", std::nullopt},
        {"https://example.com/x", std::nullopt},
        {"file:///tmp/a%00b", std::nullopt},
        {"file:///tmp/a%2", std::nullopt},
        {"file:///tmp/a%zz", std::nullopt},
        {"file:", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(path_from_file_uri(c.uri), c.path) << c.uri;
}

// Points the session bus address at `address` for the helper's life.
class SessionBusAddress {
public:
    explicit SessionBusAddress(const std::string& address) {
        // Copies the old value, because the pointer from getenv may no longer be valid after
        // setenv.
        if (const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = saved;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    ~SessionBusAddress() {
        if (saved_) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    }
    // A copy would restore the variable a second time, possibly in the middle of another helper's
    // life.
    SessionBusAddress(const SessionBusAddress&) = delete;
    SessionBusAddress& operator=(const SessionBusAddress&) = delete;

private:
    // Empty when the variable was not set at all, so the destructor removes it instead of setting
    // it to an empty value.
    std::optional<std::string> saved_;
};

TEST(PortalChooser, OpensTheDesktopPortalsChooserAndReadsItsAnswer) {
    test_support::TempFolder folder;
    test_support::PrivateSessionBus bus(folder.path());
    ASSERT_TRUE(bus.ready());
    // Declared after the bus, so it is destroyed first and the old address is back before the bus
    // object goes away.
    const SessionBusAddress address(bus.address());
    // The space, #, % and accented letters all need escaping in a file URI; an unescaped # would
    // start a fragment and cut the name short.
    const fs::path file = folder.path() / "r\u00e9sum\u00e9 #1 100%.pdf";
    std::ofstream(file) << "pdf";

    ASSERT_TRUE(bus.pick(file.string()));
    PickerSlot slot;
    ASSERT_FALSE(start_file_picker(slot, std::nullopt, {.repaint = nullptr, .chooser = choose_file_with_portal}));
    const auto message = wait_for_message(slot);
    EXPECT_EQ(bus.portal_line(5s), "chooser Choose a file to send");
    ASSERT_TRUE(message.has_value());
    ASSERT_TRUE(std::holds_alternative<PickerChosen>(*message));
    EXPECT_EQ(std::get<PickerChosen>(*message).file, (ChosenFile{file, file.filename().string(), 3}));

    ASSERT_TRUE(bus.pick(""));
    // Called directly on the test thread, without slot or task, so the chooser's own answer type
    // is visible.
    EXPECT_TRUE(std::holds_alternative<ChooserCancelled>(choose_file_with_portal(kChooserTitle)));
    EXPECT_EQ(bus.portal_line(5s), "chooser Choose a file to send");
}

TEST(PortalChooser, WithoutASessionBusOrPortalIsUnavailable) {
    test_support::TempFolder folder;
    {
        // Nothing ever creates this socket, so connecting fails. The enclosing block restores the
        // variable before the second half sets it again.
        const SessionBusAddress address("unix:path=" + (folder.path() / "no-bus").string());
        EXPECT_TRUE(std::holds_alternative<ChooserUnavailable>(choose_file_with_portal(kChooserTitle)));
    }
    // A bus with nobody owning the portal's name.
    const fs::path lone = folder.path() / "lone";
    fs::create_directory(lone);
    const std::string config = (lone / "bus.conf").string();
    // The configuration names no service directories, so the bus can't start a portal on demand
    // and the name stays without an owner.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:dir="
                          << lone.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
                             "send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow "
                             "own=\"*\"/></policy></busconfig>\n";
    // With --nofork the daemon stays the child process itself, and --print-address=1 writes its
    // address to standard output for read_line.
    test_support::ChildProgram daemon("/usr/bin/dbus-daemon",
                                      {"--config-file=" + config, "--nofork", "--print-address=1"},
                                      {{"PATH", "/usr/bin:/bin"}});
    // With unix:dir the daemon picks the socket name itself, so the address has to be read from
    // its output.
    const auto lone_address = daemon.read_line();
    ASSERT_TRUE(lone_address.has_value());
    const SessionBusAddress address(*lone_address);
    EXPECT_TRUE(std::holds_alternative<ChooserUnavailable>(choose_file_with_portal(kChooserTitle)));
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::files::picker
