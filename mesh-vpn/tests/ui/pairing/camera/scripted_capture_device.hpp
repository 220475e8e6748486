// A capture device that plays a script: its capabilities, the format it
// reports back, and for each wait a frame, a quiet wait or an error, each
// taking its time on a manual clock. Every node it opens, every format
// asked for and every buffer given back is written down for the test.
// Header only, so the fuzz targets can use it as well.
#pragma once

#include <cerrno>
#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mesh_vpn/ui/pairing/camera/capture_device.hpp"
#include "platform/runtime/clock.hpp"

namespace korvane::test_support::camera_script {

namespace camera = mesh_vpn::ui::pairing::camera;
using platform::runtime::Duration;

inline camera::CaptureFormat vga_yuyv() {
    return {.width = 640,
            .height = 480,
            .pixel_format = camera::kPixelFormatYuyv,
            .bytes_per_line = 1280,
            .image_size = 614'400};
}

struct Wait {
    enum class Kind { Frame, Quiet, Error };
    Kind kind = Kind::Quiet;
    // A frame: its bytes (the mapped buffer), and the bytes the device
    // says it filled (the whole buffer when unset).
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    std::optional<std::size_t> bytes_used;
    int error = 0;
    // How long the wait takes; a quiet wait takes its whole limit.
    Duration takes = std::chrono::milliseconds(33);

    static Wait frame(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                      Duration takes = std::chrono::milliseconds(33)) {
        return {Kind::Frame, std::move(bytes), std::nullopt, 0, takes};
    }
    static Wait quiet() { return {}; }
    static Wait failure(int error) { return {Kind::Error, nullptr, std::nullopt, error, {}}; }
};

struct DeviceScript {
    std::expected<camera::DeviceCapabilities, int> capabilities =
        camera::DeviceCapabilities{camera::kCapVideoCapture | camera::kCapStreaming, 0};
    std::expected<camera::CaptureFormat, int> format = vga_yuyv();
    int streaming_error = 0;
    int give_back_error = 0;
    std::deque<Wait> waits{};
    // Once the waits are used up: this frame again and again, or quiet.
    std::optional<Wait> forever{};
};

// What happened, across every device the opener made.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> opened;
    std::vector<camera::CaptureFormat> requested;
    std::vector<Duration> wait_limits;
    std::size_t frames_out = 0;
    std::size_t given_back = 0;
    std::size_t closed = 0;
    std::uint32_t buffers = 0;
};

// Moves the clock by the time a wait takes; a real-time test passes a
// sleep here instead.
using Pass = std::function<void(Duration)>;

class ScriptedDevice final : public camera::CaptureDevice {
public:
    ScriptedDevice(DeviceScript script, std::shared_ptr<Journal> journal, Pass pass)
        : script_(std::move(script)), journal_(std::move(journal)), pass_(std::move(pass)) {}
    ~ScriptedDevice() override {
        const std::lock_guard lock(journal_->mutex);
        ++journal_->closed;
    }

    std::expected<camera::DeviceCapabilities, int> query_capabilities() override { return script_.capabilities; }

    std::expected<camera::CaptureFormat, int> set_format(const camera::CaptureFormat& request) override {
        const std::lock_guard lock(journal_->mutex);
        journal_->requested.push_back(request);
        return script_.format;
    }

    std::expected<void, int> start_streaming(std::uint32_t buffers) override {
        if (script_.streaming_error != 0) return std::unexpected(script_.streaming_error);
        const std::lock_guard lock(journal_->mutex);
        journal_->buffers = buffers;
        return {};
    }

    std::expected<std::optional<camera::CapturedFrame>, int> wait_frame(Duration limit) override {
        {
            const std::lock_guard lock(journal_->mutex);
            journal_->wait_limits.push_back(limit);
        }
        Wait wait;
        if (!script_.waits.empty()) {
            wait = script_.waits.front();
            script_.waits.pop_front();
        } else if (script_.forever) {
            wait = *script_.forever;
        }
        switch (wait.kind) {
            case Wait::Kind::Quiet: pass_(limit); return std::optional<camera::CapturedFrame>();
            case Wait::Kind::Error: return std::unexpected(wait.error);
            case Wait::Kind::Frame: break;
        }
        pass_(std::min(wait.takes, limit));
        held_ = wait.bytes;
        const std::lock_guard lock(journal_->mutex);
        ++journal_->frames_out;
        return camera::CapturedFrame{static_cast<std::uint32_t>(journal_->frames_out % 2), held_->data(), held_->size(),
                                     wait.bytes_used.value_or(held_->size())};
    }

    std::expected<void, int> give_back(const camera::CapturedFrame&) override {
        if (script_.give_back_error != 0) return std::unexpected(script_.give_back_error);
        const std::lock_guard lock(journal_->mutex);
        ++journal_->given_back;
        return {};
    }

private:
    DeviceScript script_;
    std::shared_ptr<Journal> journal_;
    Pass pass_;
    std::shared_ptr<const std::vector<std::uint8_t>> held_;
};

// An opener that gives each node name its script or its open error; a
// node with neither cannot be found (ENOENT).
struct ScriptedOpener {
    std::map<std::string, std::expected<DeviceScript, int>> nodes;
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    Pass pass = [](Duration) {};

    camera::DeviceOpener opener() const {
        return [nodes = nodes, journal = journal, pass = pass](
                   const std::filesystem::path& node) -> std::expected<std::unique_ptr<camera::CaptureDevice>, int> {
            const std::string name = node.filename().string();
            {
                const std::lock_guard lock(journal->mutex);
                journal->opened.push_back(name);
            }
            const auto found = nodes.find(name);
            if (found == nodes.end()) return std::unexpected(ENOENT);
            if (!found->second) return std::unexpected(found->second.error());
            return std::make_unique<ScriptedDevice>(*found->second, journal, pass);
        };
    }
};

}  // namespace korvane::test_support::camera_script
