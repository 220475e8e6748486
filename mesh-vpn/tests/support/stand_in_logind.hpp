// Test helper: a stand-in for systemd-logind on a private system bus
// (support/private_bus.hpp), written with sd-bus and served on a thread of
// its own. It owns org.freedesktop.login1 (unless told to stay absent),
// answers the manager's ListSessions from a table of sessions and serves
// each listed session's Class, Type, Seat, Active and Remote properties. A
// session marked `vanished` is listed but has no object, as when it ends
// between the listing and the property reads. With a delay set, the
// listing's reply waits that long (or until the stand-in stops). It counts
// the method calls it received.
#pragma once

#include <poll.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test_support {

struct StandInSession {
    std::uint32_t uid = 0;
    std::string session_class = "user";
    std::string type = "wayland";
    std::string seat = "seat0";
    bool active = true;
    bool remote = false;
    bool vanished = false;
};

class StandInLogind {
public:
    // Connects to the bus at `address`; `absent` leaves the name untaken.
    StandInLogind(const std::string& address, std::vector<StandInSession> sessions, bool absent = false) {
        for (auto& session : sessions)
            entries_.push_back(Entry{std::move(session), this});
        if ((result_ = sd_bus_new(&bus_)) < 0) return;
        if ((result_ = sd_bus_set_address(bus_, address.c_str())) < 0) return;
        if ((result_ = sd_bus_set_bus_client(bus_, 1)) < 0) return;
        if ((result_ = sd_bus_start(bus_)) < 0) return;
        if ((result_ = sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1",
                                                "org.freedesktop.login1.Manager", kManagerVtable, this)) < 0)
            return;
        int index = 0;
        for (auto& entry : entries_) {
            const std::string path = object_path(index++);
            if (entry.session.vanished) continue;
            if ((result_ = sd_bus_add_object_vtable(bus_, nullptr, path.c_str(), "org.freedesktop.login1.Session",
                                                    kSessionVtable, &entry)) < 0)
                return;
        }
        if (!absent && (result_ = sd_bus_request_name(bus_, "org.freedesktop.login1", 0)) < 0) return;
        thread_ = std::thread([this] { serve(); });
    }

    ~StandInLogind() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        sd_bus_flush_close_unref(bus_);
    }
    StandInLogind(const StandInLogind&) = delete;
    StandInLogind& operator=(const StandInLogind&) = delete;

    // sd-bus's result of setting up (negative errno on failure).
    int started() const { return result_; }
    // Holds each ListSessions reply back this long.
    void delay_listing(std::chrono::milliseconds delay) { delay_ms_ = delay.count(); }
    // Answers every held listing now and the next ones at once.
    void answer_held() {
        delay_ms_ = 0;
        flush_ = true;
    }
    // ListSessions and property reads received so far.
    int listings() const { return listings_; }
    int property_reads() const { return property_reads_; }

private:
    static std::string object_path(int index) { return "/org/freedesktop/login1/session/_" + std::to_string(index); }

    // A session with the stand-in that serves it (the vtable's user data).
    struct Entry {
        StandInSession session;
        StandInLogind* owner;
    };

    struct Held {
        sd_bus_message* call;
        std::chrono::steady_clock::time_point due;
    };

    void serve() {
        while (!stop_) {
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            answer_due(flush_.exchange(false));
            sd_bus_wait(bus_, 10'000);
        }
        answer_due(true);
        sd_bus_flush(bus_);
    }

    void answer_due(bool all) {
        const auto now = std::chrono::steady_clock::now();
        for (auto it = held_.begin(); it != held_.end();) {
            if (all || it->due <= now) {
                reply_listing(it->call);
                sd_bus_message_unref(it->call);
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void reply_listing(sd_bus_message* call) {
        sd_bus_message* reply = nullptr;
        if (sd_bus_message_new_method_return(call, &reply) < 0) return;
        sd_bus_message_open_container(reply, SD_BUS_TYPE_ARRAY, "(susso)");
        int index = 0;
        for (const auto& [session, owner] : entries_) {
            const std::string id = std::to_string(index);
            const std::string path = object_path(index++);
            sd_bus_message_append(reply, "(susso)", id.c_str(), session.uid, "user", session.seat.c_str(),
                                  path.c_str());
        }
        sd_bus_message_close_container(reply);
        sd_bus_send(bus_, reply, nullptr);
        sd_bus_message_unref(reply);
    }

    static int list_sessions(sd_bus_message* call, void* userdata, sd_bus_error*) {
        auto* self = static_cast<StandInLogind*>(userdata);
        ++self->listings_;
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(self->delay_ms_.load());
        self->held_.push_back(Held{sd_bus_message_ref(call), due});
        if (self->delay_ms_ == 0) self->answer_due(false);
        return 1;
    }

    static int text_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                             void* userdata, sd_bus_error*) {
        auto* session = read(userdata);
        const std::string& text = std::string_view(property) == "Class" ? session->session_class : session->type;
        return sd_bus_message_append(reply, "s", text.c_str());
    }
    static int seat_property(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                             sd_bus_error*) {
        auto* session = read(userdata);
        const std::string path = session->seat.empty() ? "/" : "/org/freedesktop/login1/seat/" + session->seat;
        return sd_bus_message_append(reply, "(so)", session->seat.c_str(), path.c_str());
    }
    static int flag_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                             void* userdata, sd_bus_error*) {
        auto* session = read(userdata);
        const bool flag = std::string_view(property) == "Active" ? session->active : session->remote;
        return sd_bus_message_append(reply, "b", flag ? 1 : 0);
    }
    // Counts one property read of the entry and gives its session.
    static const StandInSession* read(void* userdata) {
        auto* entry = static_cast<Entry*>(userdata);
        ++entry->owner->property_reads_;
        return &entry->session;
    }

    static constexpr sd_bus_vtable kManagerVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("ListSessions", "", "a(susso)", list_sessions, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    static constexpr sd_bus_vtable kSessionVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Class", "s", text_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Type", "s", text_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Seat", "(so)", seat_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Active", "b", flag_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Remote", "b", flag_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_VTABLE_END,
    };

    // Never resized once the vtables point into it.
    std::vector<Entry> entries_;
    sd_bus* bus_ = nullptr;
    int result_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<long> delay_ms_{0};
    std::atomic<bool> flush_{false};
    std::atomic<int> listings_{0};
    std::atomic<int> property_reads_{0};
    std::list<Held> held_;
    std::thread thread_;
};

}  // namespace korvane::test_support
