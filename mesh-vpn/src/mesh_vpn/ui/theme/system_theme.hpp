// The desktop's colour scheme: the portal setting
// `org.freedesktop.appearance color-scheme` read over the session bus, and
// its SettingChanged signal followed on a thread of the watcher's own.
// Without a session bus, or without the portal, the window is light.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace korvane::mesh_vpn::ui::theme {

// The portal's values: 0 no preference, 1 prefers dark, 2 prefers light.
inline constexpr std::uint32_t kPrefersDark = 1;
inline bool scheme_is_dark(std::optional<std::uint32_t> scheme) {
    return scheme == kPrefersDark;
}

class SystemThemeWatcher {
public:
    // Reads the current scheme and, when there is a session bus, follows its
    // changes; `changed` runs on the watcher's thread after each change.
    explicit SystemThemeWatcher(std::function<void()> changed = {});
    ~SystemThemeWatcher();
    SystemThemeWatcher(const SystemThemeWatcher&) = delete;
    SystemThemeWatcher& operator=(const SystemThemeWatcher&) = delete;

    bool dark() const { return dark_.load(); }
    // Whether a session bus was reached.
    bool connected() const { return connected_; }

private:
    struct Bus;
    void follow();

    std::function<void()> changed_;
    std::atomic<bool> dark_{false};
    bool connected_ = false;
    std::unique_ptr<Bus> bus_;
    int stop_fd_ = -1;
    std::thread thread_;

    friend int on_setting_changed(void* message, void* user, void* error);
};

}  // namespace korvane::mesh_vpn::ui::theme
