// One frame of the connection card's relay ring with 128 animating relays:
// recolouring the shaded tubes into a new mesh and handing it to a real
// ImGui draw list (no display), beside the 16 ms repaint interval the ring
// asks for while it moves. The target is well under 1 ms per frame.
// Reports the geometry rebuilds per 1,000 frames at a fixed size (the
// target is 0 after the first) and heap allocations per frame.
#include "counting_allocations.hpp"

#include "mesh_vpn/ui/relay_ring/relay_ring_model.hpp"

#include <imgui.h>

#include <benchmark/benchmark.h>

namespace {

namespace relay_ring = korvane::mesh_vpn::ui::relay_ring;
namespace theme = korvane::mesh_vpn::ui::theme;

struct HeadlessContext {
    HeadlessContext() {
        context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(400, 400);
        io.DeltaTime = 1.0F / 60.0F;
        unsigned char* pixels = nullptr;
        int w = 0;
        int h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    ~HeadlessContext() { ImGui::DestroyContext(context); }
    ImGuiContext* context;
};

void AnimatingRingFrame(benchmark::State& state) {
    HeadlessContext imgui;
    auto ring = relay_ring::new_relay_ring({}, 0);
    const auto& palette = theme::light_palette();
    (void)relay_ring::sync_relay_ring(*ring, 2, relay_ring::kRelaySlotCapacity, palette, false);
    const korvane::mesh_vpn::ui::connection::RingRect rect{76, 76, 324, 324};
    double now = 0;
    std::uint64_t frames = 0;
    std::uint64_t animating = 0;
    const std::uint64_t rebuilds_before = ring->template_rebuilds;
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        // Keep the ring inside its 2.4 s animation window.
        if (frames % 60 == 0) ring->last_change_at = now;
        ImGui::NewFrame();
        ImGui::Begin("ring");
        (void)relay_ring::refresh_relay_ring(*ring, now);
        const auto animation = relay_ring::relay_ring_animation(*ring, now, true, true);
        animating += relay_ring::update_ring_mesh(*ring, rect, now, animation) ? 1 : 0;
        relay_ring::paint_mesh(*ImGui::GetWindowDrawList(), *ring->mesh);
        ImGui::End();
        ImGui::Render();
        now += 1.0 / 60.0;
        ++frames;
    }
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(g_allocations.load(std::memory_order_relaxed) - before),
                           benchmark::Counter::kAvgIterations);
    // The first frame builds the geometry; every later one must not.
    state.counters["rebuilds_per_1000_frames"] =
        static_cast<double>(ring->template_rebuilds - rebuilds_before - 1) * 1000.0 / static_cast<double>(frames);
    state.counters["animating_frames_pct"] = 100.0 * static_cast<double>(animating) / static_cast<double>(frames);
    state.counters["repaint_interval_ms"] = 16;
}
BENCHMARK(AnimatingRingFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
