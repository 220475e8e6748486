#include "mesh_vpn/ui/window/window_program.hpp"

#include "mesh_vpn/ui/files/picker/portal_chooser.hpp"
#include "mesh_vpn/ui/pairing/camera/qr_reader.hpp"
#include "mesh_vpn/ui/theme/system_theme.hpp"

#include <SDL.h>
#include <SDL_opengl.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace korvane::mesh_vpn::ui::window {

namespace {

using Clock = std::chrono::steady_clock;

// The earliest timed repaint asked for, shared with the threads that ask.
class RepaintSchedule {
public:
    void at(Clock::time_point when) {
        std::lock_guard lock(mutex_);
        if (!deadline_ || when < *deadline_) deadline_ = when;
    }
    // The wait until the next timed repaint in milliseconds; -1 for none.
    int wait_ms(Clock::time_point now) const {
        std::lock_guard lock(mutex_);
        if (!deadline_) return -1;
        if (*deadline_ <= now) return 0;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - now).count();
        return static_cast<int>(std::min<std::int64_t>(ms, 1'000'000));
    }
    // True (and cleared) when the deadline has come.
    bool take_due(Clock::time_point now) {
        std::lock_guard lock(mutex_);
        if (!deadline_ || *deadline_ > now) return false;
        deadline_.reset();
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::optional<Clock::time_point> deadline_;
};

std::atomic<std::uint32_t> repaint_event_type{0};
// Set by a close request, which may come before the event loop runs.
std::atomic<bool> close_requested{false};

// Code 0 draws a frame; code 1 only wakes the loop to read a new deadline.
constexpr int kRepaintNow = 0;
constexpr int kNewDeadline = 1;

void push_repaint_event(int code) {
    const std::uint32_t type = repaint_event_type.load();
    if (type == 0) return;
    SDL_Event event{};
    event.type = type;
    event.user.code = code;
    (void)SDL_PushEvent(&event);
}

std::string sdl_failure(const char* what) {
    return std::string(what) + ": " + SDL_GetError();
}

// The ImGui context for the window's life.
struct ImGuiContextGuard {
    ImGuiContextGuard() {
        IMGUI_CHECKVERSION();
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;  // nothing of the window is written to disk
    }
    ~ImGuiContextGuard() { ImGui::DestroyContext(); }
    ImGuiContextGuard(const ImGuiContextGuard&) = delete;
    ImGuiContextGuard& operator=(const ImGuiContextGuard&) = delete;
};

struct SdlGuard {
    SDL_Window* window = nullptr;
    SDL_GLContext gl = nullptr;
    bool platform = false;
    bool renderer = false;
    ~SdlGuard() {
        if (renderer) ImGui_ImplOpenGL3_Shutdown();
        if (platform) ImGui_ImplSDL2_Shutdown();
        if (gl) SDL_GL_DeleteContext(gl);
        if (window) SDL_DestroyWindow(window);
        SDL_Quit();
    }
};

// An interrupt or SIGTERM closes the window as the desktop's close does.
// The two signals are blocked before any thread of the window exists (the
// runtimes' workers inherit the mask), so none of them swallows one while
// the event loop sleeps; a thread of its own reads them from a signalfd.
class CloseOnSignals {
public:
    CloseOnSignals() {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        if (pthread_sigmask(SIG_BLOCK, &signals_, &previous_) != 0) return;
        blocked_ = true;
        signal_fd_ = ::signalfd(-1, &signals_, SFD_CLOEXEC);
        stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
        if (signal_fd_ < 0 || stop_fd_ < 0) return;
        thread_ = std::thread([this] {
            pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            while (::poll(fds, 2, -1) >= 0 || errno == EINTR) {
                if ((fds[1].revents & POLLIN) != 0) return;
                if ((fds[0].revents & POLLIN) != 0) {
                    signalfd_siginfo info{};
                    if (::read(signal_fd_, &info, sizeof info) > 0) request_window_close();
                }
            }
        });
    }
    ~CloseOnSignals() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            (void)::write(stop_fd_, &one, sizeof one);
            thread_.join();
        }
        if (signal_fd_ >= 0) ::close(signal_fd_);
        if (stop_fd_ >= 0) ::close(stop_fd_);
        if (blocked_) (void)pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    CloseOnSignals(const CloseOnSignals&) = delete;
    CloseOnSignals& operator=(const CloseOnSignals&) = delete;

private:
    sigset_t signals_{};
    sigset_t previous_{};
    bool blocked_ = false;
    int signal_fd_ = -1;
    int stop_fd_ = -1;
    std::thread thread_;
};

// The add-home dialog's camera preview as one OpenGL texture, made on the
// window thread and refreshed with each new frame: grey expanded to RGBA,
// linear filtering, edges clamped, no mipmaps.
void show_camera_preview(home_pairing::DesktopPairing& pairing) {
    auto texture = std::make_shared<GLuint>(0);
    pairing.scan_sources.preview_texture = [texture](const home_pairing::CameraPreviewImage& image, bool changed) {
        const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
        if (pixels == 0 || image.grey.size() < pixels) return static_cast<ImTextureID>(nullptr);
        if (*texture == 0) {
            glGenTextures(1, texture.get());
            glBindTexture(GL_TEXTURE_2D, *texture);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            changed = true;
        }
        if (changed) {
            const auto rgba = ui::pairing::camera::rgba_from_grey({image.width, image.height, image.grey});
            glBindTexture(GL_TEXTURE_2D, *texture);
            glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(image.width),
                         static_cast<GLsizei>(image.height), 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        }
        return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(*texture));
    };
    pairing.scan_sources.release_preview_texture = [texture] {
        if (*texture == 0) return;
        glDeleteTextures(1, texture.get());
        *texture = 0;
    };
}

}  // namespace

std::expected<void, std::string> run_window_program(const std::filesystem::path& config_path,
                                                    const WindowLoopHooks& hooks) {
    close_requested = false;
    // The X11 class the desktop groups the window under: SDL reads it from
    // the environment, so it is set before any thread of the window exists.
    (void)::setenv("SDL_VIDEO_X11_WMCLASS", kWindowTitle, 0);
    CloseOnSignals close_on_signals;
    ImGuiContextGuard imgui;
    auto schedule = std::make_shared<RepaintSchedule>();
    WindowContext context;
    context.waker = std::make_shared<RepaintWaker>();
    context.repaint_after = [schedule](std::chrono::milliseconds delay) {
        schedule->at(Clock::now() + delay);
        push_repaint_event(kNewDeadline);
    };

    // The application first: a configuration that cannot be read shows no window.
    auto created = create_desktop_app(context, config_path);
    if (!created) return std::unexpected(created.error());
    DesktopApp& app = **created;

    SDL_SetHint(SDL_HINT_APP_NAME, kWindowTitle);
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // Only a desktop's display: without one SDL would fall back to its
    // offscreen driver and run a window nobody can see. SDL_VIDEODRIVER in
    // the environment still chooses.
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,wayland");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return std::unexpected(sdl_failure("cannot open the window"));
    SdlGuard sdl;
    repaint_event_type = SDL_RegisterEvents(1);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    sdl.window = SDL_CreateWindow(kWindowTitle, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, kWindowWidth,
                                  kWindowHeight, SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    if (!sdl.window) return std::unexpected(sdl_failure("cannot open the window"));
    SDL_SetWindowMinimumSize(sdl.window, kWindowMinWidth, kWindowMinHeight);
    sdl.gl = SDL_GL_CreateContext(sdl.window);
    if (!sdl.gl) return std::unexpected(sdl_failure("cannot create the OpenGL context"));
    SDL_GL_MakeCurrent(sdl.window, sdl.gl);
    (void)SDL_GL_SetSwapInterval(1);
    sdl.platform = ImGui_ImplSDL2_InitForOpenGL(sdl.window, sdl.gl);
    sdl.renderer = sdl.platform && ImGui_ImplOpenGL3_Init("#version 130");
    if (!sdl.renderer) return std::unexpected(std::string("cannot start the window's renderer"));
    if (app.pairing.dialog) show_camera_preview(*app.pairing.dialog);

    SDL_Window* window = sdl.window;
    context.file_chooser = files::picker::choose_file_with_portal;
    context.request_attention = [window] { (void)SDL_FlashWindow(window, SDL_FLASH_BRIEFLY); };
    context.waker->install({.repaint = [] { push_repaint_event(kRepaintNow); },
                            .repaint_after =
                                [schedule](std::chrono::microseconds delay) {
                                    schedule->at(Clock::now() + delay);
                                    push_repaint_event(kNewDeadline);
                                }});
    // The desktop's colour scheme; a change draws a frame in the other variant.
    theme::SystemThemeWatcher system_theme([] { push_repaint_event(kRepaintNow); });
    if (hooks.started) hooks.started(app);

    auto draw = [&] {
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplSDL2_NewFrame();
        ImGui::NewFrame();
        context.dark_theme = system_theme.dark();
        const std::uint32_t flags = SDL_GetWindowFlags(window);
        context.animations_allowed =
            (flags & SDL_WINDOW_INPUT_FOCUS) != 0 && (flags & (SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN)) == 0;
        if (hooks.draw_frame) {
            hooks.draw_frame(app, context);
        } else {
            begin_frame(app, context);
        }
        ImGui::Render();
        const ImGuiIO& io = ImGui::GetIO();
        glViewport(0, 0, static_cast<int>(io.DisplaySize.x * io.DisplayFramebufferScale.x),
                   static_cast<int>(io.DisplaySize.y * io.DisplayFramebufferScale.y));
        const ImVec4 clear = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
        glClearColor(clear.x, clear.y, clear.z, 1.0F);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        SDL_GL_SwapWindow(window);
        if (hooks.frame_drawn) hooks.frame_drawn(app);
        if (hooks.frames) hooks.frames->fetch_add(1);
    };

    // ImGui settles a layout over two frames, so input draws two.
    int frames_due = 2;
    bool running = true;
    while (running && !close_requested) {
        for (; frames_due > 0 && running; --frames_due)
            draw();
        SDL_Event event;
        const int wait = schedule->wait_ms(Clock::now());
        const int got = wait < 0 ? SDL_WaitEvent(&event) : SDL_WaitEventTimeout(&event, wait);
        bool input = false;
        bool repaint = false;
        auto handle = [&](const SDL_Event& e) {
            if (e.type == SDL_QUIT) running = false;
            if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE) running = false;
            if (e.type == SDL_DROPFILE) {
                if (e.drop.file != nullptr) {
                    app.dropped_files.emplace_back(e.drop.file);
                    SDL_free(e.drop.file);
                }
                input = true;
                return;
            }
            if (e.type == repaint_event_type.load()) {
                repaint = repaint || e.user.code == kRepaintNow;
                return;
            }
            ImGui_ImplSDL2_ProcessEvent(&e);
            input = true;
        };
        if (got != 0) {
            handle(event);
            while (SDL_PollEvent(&event) != 0)
                handle(event);
        }
        const bool due = schedule->take_due(Clock::now());
        if (input) {
            frames_due = 2;
        } else if (repaint || due) {
            frames_due = 1;
        }
    }
    repaint_event_type = 0;
    return {};
}

void request_window_close() {
    close_requested = true;
    SDL_Event event{};
    event.type = SDL_QUIT;
    (void)SDL_PushEvent(&event);
}

}  // namespace korvane::mesh_vpn::ui::window
