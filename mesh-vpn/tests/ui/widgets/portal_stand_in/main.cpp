// A stand-in for the desktop portal's settings on a private session bus:
// owns org.freedesktop.portal.Desktop and answers
// org.freedesktop.portal.Settings.Read for org.freedesktop.appearance
// color-scheme. Starts dark (1); a line "light" or "dark" on standard input
// changes the scheme and emits SettingChanged. Also answers
// org.freedesktop.portal.OpenURI.OpenURI by printing "opened URI" (the
// address it was asked to open) in place of starting a browser. Answers
// org.freedesktop.portal.FileChooser.OpenFile by printing "chooser" and
// the title, then sending the Request.Response signal with the file set by
// the last line "pick PATH" (as a file:// address), or a cancelled answer
// after "pick-cancel" or with no file set; both lines are answered "ok".
// Prints "ready" once it owns the name.
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Shared by the three vtables that main registers, and by open_file, which builds its request
// handles beneath this path.
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.Settings";
// Read by read_setting and written by main's input loop. Both run on the one thread, because
// sd-bus calls the handlers from inside sd_bus_process, so no lock is needed.
std::uint32_t scheme = 1;

// Follows the sd-bus handler convention: a negative result makes the library answer with an error,
// while a positive one says the call was dealt with and the reply has already been sent from here.
int read_setting(sd_bus_message* call, void*, sd_bus_error* error) {
    const char* space = nullptr;
    const char* key = nullptr;
    if (sd_bus_message_read(call, "ss", &space, &key) < 0) return -EINVAL;
    if (std::strcmp(space, "org.freedesktop.appearance") != 0 || std::strcmp(key, "color-scheme") != 0) {
        return sd_bus_error_set(error, "org.freedesktop.portal.Error.NotFound", "Requested setting not found");
    }
    // Starts as null so that the single unref below also holds when creating the reply fails;
    // sd-bus accepts null there.
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    // The portal's Read wraps the value in two variants.
    if (r >= 0) r = sd_bus_message_open_container(reply, 'v', "v");
    // With scheme 1 the reply is a variant holding a variant holding the uint32 1. SettingChanged
    // in main carries the same number in a single variant.
    if (r >= 0) r = sd_bus_message_open_container(reply, 'v', "u");
    if (r >= 0) r = sd_bus_message_append(reply, "u", scheme);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    // With a null bus the message goes out on the connection it was created for; the null cookie
    // says that no answer is expected.
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

constexpr const char* kOpenUriInterface = "org.freedesktop.portal.OpenURI";

// Reads the two leading strings and leaves the options dictionary unread. The handle in the reply
// is a constant, so it doesn't depend on the caller or on a token.
int open_uri(sd_bus_message* call, void*, sd_bus_error*) {
    const char* parent = nullptr;
    const char* uri = nullptr;
    if (sd_bus_message_read(call, "ss", &parent, &uri) < 0) return -EINVAL;
    std::printf("opened %s\n", uri);
    // Standard output is fully buffered when it is a pipe, so without the flush a test waiting for
    // this line would not see it yet.
    std::fflush(stdout);
    return sd_bus_reply_method_return(call, "o", "/org/freedesktop/portal/desktop/request/1_1/korvane");
}

const sd_bus_vtable kOpenUri[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("OpenURI", "ssa{sv}", "o", open_uri, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

constexpr const char* kChooserInterface = "org.freedesktop.portal.FileChooser";
// Stays set from one chooser to the next until another pick line replaces it. "pick " with nothing
// after it also leaves it empty.
std::string picked;  // empty: the next chooser is cancelled

std::string file_uri(const std::string& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    // The bytes must be unsigned: a negative char is not a valid argument for isalnum, and
    // shifting it would give a negative index into kHex.
    for (const unsigned char c : path) {
        if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            uri.push_back(static_cast<char>(c));
        } else {
            uri.push_back('%');
            uri.push_back(kHex[c >> 4]);
            uri.push_back(kHex[c & 0xF]);
        }
    }
    return uri;
}

// Replies with the request handle first and signals Response on that handle afterwards, so the
// caller gets the handle before the answer that refers to it.
int open_file(sd_bus_message* call, void*, sd_bus_error*) {
    const char* parent = nullptr;
    const char* title = nullptr;
    if (sd_bus_message_read(call, "ss", &parent, &title) < 0) return -EINVAL;
    // Used as the last part of the handle when the options hold no handle_token.
    std::string token = "t";
    if (sd_bus_message_enter_container(call, 'a', "{sv}") > 0) {
        while (sd_bus_message_enter_container(call, 'e', "sv") > 0) {
            const char* key = nullptr;
            if (sd_bus_message_read(call, "s", &key) < 0) return -EINVAL;
            if (std::strcmp(key, "handle_token") == 0) {
                const char* value = nullptr;
                if (sd_bus_message_read(call, "v", "s", &value) < 0) return -EINVAL;
                token = value;
            } else if (sd_bus_message_skip(call, "v") < 0) {
                return -EINVAL;
            }
            // sd-bus refuses to leave a container that still has unread contents, which is why the
            // values of other keys are skipped above.
            sd_bus_message_exit_container(call);
        }
        sd_bus_message_exit_container(call);
    }
    // Turns the caller's unique name into a valid path element, as neither ':' nor '.' may appear
    // in one. Sender ":1.42" with token "t" gives /org/freedesktop/portal/desktop/request/1_42/t.
    std::string sender = sd_bus_message_get_sender(call);
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender)
        if (c == '.') c = '_';
    const std::string handle = std::string(kPath) + "/request/" + sender + "/" + token;
    std::printf("chooser %s\n", title);
    std::fflush(stdout);
    int r = sd_bus_reply_method_return(call, "o", handle.c_str());
    if (r < 0) return r;
    sd_bus* bus = sd_bus_message_get_bus(call);
    sd_bus_message* signal = nullptr;
    r = sd_bus_message_new_signal(bus, &signal, handle.c_str(), "org.freedesktop.portal.Request", "Response");
    // The response code is 0 when a file was picked and 1 for a cancelled chooser.
    if (r >= 0) r = sd_bus_message_append(signal, "u", picked.empty() ? 1U : 0U);
    // Opened for a cancelled answer too: the signal's signature is "ua{sv}", so the dictionary has
    // to be there even when it is empty.
    if (r >= 0) r = sd_bus_message_open_container(signal, 'a', "{sv}");
    if (r >= 0 && !picked.empty()) {
        const std::string uri = file_uri(picked);
        // Builds the one entry from the outside in: key "uris", then a variant holding an array of
        // one string. The two closes at the end undo the variant and then the entry.
        r = sd_bus_message_open_container(signal, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append(signal, "s", "uris");
        if (r >= 0) r = sd_bus_message_open_container(signal, 'v', "as");
        if (r >= 0) r = sd_bus_message_append(signal, "as", 1, uri.c_str());
        if (r >= 0) r = sd_bus_message_close_container(signal);
        if (r >= 0) r = sd_bus_message_close_container(signal);
    }
    if (r >= 0) r = sd_bus_message_close_container(signal);
    if (r >= 0) r = sd_bus_send(bus, signal, nullptr);
    // Drops this function's own reference on success and failure alike; a queued message is kept
    // alive by the bus.
    sd_bus_message_unref(signal);
    return r < 0 ? r : 1;
}

const sd_bus_vtable kChooser[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("OpenFile", "ssa{sv}", "o", open_file, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kSettings[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Read", "ss", "v", read_setting, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("SettingChanged", "ssv", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return 1;
    // The interfaces are registered before the name is requested, so a client that sees the name
    // appear finds them already answering.
    if (sd_bus_add_object_vtable(bus, nullptr, kPath, kInterface, kSettings, nullptr) < 0) return 1;
    if (sd_bus_add_object_vtable(bus, nullptr, kPath, kOpenUriInterface, kOpenUri, nullptr) < 0) return 1;
    if (sd_bus_add_object_vtable(bus, nullptr, kPath, kChooserInterface, kChooser, nullptr) < 0) return 1;
    // Without flags the request neither queues nor replaces an owner, so it fails if the name is
    // already taken.
    if (sd_bus_request_name(bus, "org.freedesktop.portal.Desktop", 0) < 0) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    std::string pending;
    for (;;) {
        // Must run until nothing is left before polling: sd-bus may already have read messages
        // into its own queue, and the descriptor would not wake poll for those.
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        // Asked for again on each round, since the events the bus waits for change, for example
        // when it has output left to write.
        pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                         {STDIN_FILENO, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if ((fds[1].revents & (POLLIN | POLLHUP)) == 0) continue;
        char chunk[64];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // End of input is the normal way to stop: the loop ends and main closes the bus and
        // returns 0.
        if (got <= 0) break;
        // A read may end in the middle of a line or hold several, so the bytes collect here: "da"
        // then "rk\n" still gives the one line "dark".
        pending.append(chunk, static_cast<std::size_t>(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line == "pick-cancel" || line.rfind("pick ", 0) == 0) {
                // "pick " is five characters long, so "pick /tmp/a.png" leaves "/tmp/a.png".
                picked = line == "pick-cancel" ? std::string() : line.substr(5);
                std::printf("ok\n");
                std::fflush(stdout);
                continue;
            }
            // A line other than "dark" that reaches this point selects 2, the light scheme.
            scheme = line == "dark" ? 1 : 2;
            (void)sd_bus_emit_signal(bus, kPath, kInterface, "SettingChanged", "ssv", "org.freedesktop.appearance",
                                     "color-scheme", "u", scheme);
            (void)sd_bus_flush(bus);
            // Printed after the bus has been flushed, so a test that reads "ok" knows the signal
            // has already left this process.
            std::printf("ok\n");
            std::fflush(stdout);
        }
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}
