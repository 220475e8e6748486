/*
 * Builds triangle lists on the CPU and hands them to ImGui. build_tube_mesh does the trigonometry
 * and lighting into a template without colour, and recolour_tube_mesh then mixes a colour into it,
 * so one template can serve many colours. That step and add_gradient_disc append to a Mesh and
 * shift their indices past the vertices already there, so several shapes can share one buffer.
 * paint_mesh copies the finished buffer into the draw list.
 */
#include "mesh_vpn/ui/relay_ring/tube_mesh.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

namespace korvane::mesh_vpn::ui::relay_ring {

namespace {

// Each pair must be the cosine and sine of one angle, 0.24 for alpha and 0.12 for beta; a
// mismatched pair would stretch the section as well as turn it.
constexpr float kCosAlpha = 0.971338F;
constexpr float kSinAlpha = 0.23770262F;
constexpr float kCosBeta = 0.99280864F;
constexpr float kSinBeta = 0.119712204F;
// Both ends of the half circle are points, so 19 points make 18 steps of 10°.
constexpr float kSectionStep = 3.14159265F / static_cast<float>(kTubeSectionPoints - 1);

std::uint32_t channel(Color32 colour, int index) {
    return (colour >> (8 * index)) & 0xFFU;
}

}  // namespace

void build_tube_mesh(TubeTemplate& out, connection::RingRect rect, std::span<const ImVec2> centreline,
                     std::size_t count, float ring_radius) {
    out.vertices.clear();
    out.indices.clear();
    count = std::min(count, centreline.size());
    const ImVec2 centre((rect.x0 + rect.x1) / 2, (rect.y0 + rect.y1) / 2);
    const float r = 0.028F * (rect.x1 - rect.x0);
    out.vertices.reserve(count * kTubeSectionPoints);
    for (std::size_t i = 0; i < count; ++i) {
        const ImVec2 g = centreline[i];
        for (std::size_t k = 0; k < kTubeSectionPoints; ++k) {
            const float phi = kSectionStep * static_cast<float>(k);
            // Before the tilt the offset points outward along g at k = 0, towards the viewer at k
            // = 9 and inward at k = 18.
            const float m = std::cos(phi);
            const float o = std::sin(phi);
            const float nx = m * g.x;
            const float ny = m * g.y;
            const float nz = o;
            // Turns about x first, then about y. The second turn leaves y alone, so ny1 is already
            // final.
            const float ny1 = ny * kCosAlpha - nz * kSinAlpha;
            const float nz1 = ny * kSinAlpha + nz * kCosAlpha;
            const float nx2 = nx * kCosBeta - nz1 * kSinBeta;
            const float nz2 = nx * kSinBeta + nz1 * kCosBeta;
            // Lambert term for a light from the upper left front, as y grows downwards. Clamping
            // at 0 keeps faces turned away from gaining a highlight, since the even power would
            // make a negative d positive.
            const float d = std::max(0.0F, 0.68F * nz2 - 0.58F * ny1 - 0.45F * nx2);
            out.vertices.push_back(
                {ImVec2(centre.x + ring_radius * g.x + r * nx2, centre.y + ring_radius * g.y + r * ny1), d,
                 std::pow(d, 18.0F)});
        }
    }
    // One section has nothing to join to; this also keeps count - 1 from wrapping at 0.
    if (count < 2) return;
    out.indices.reserve((count - 1) * (kTubeSectionPoints - 1) * 6);
    for (std::size_t i = 0; i + 1 < count; ++i) {
        for (std::size_t j = 0; j + 1 < kTubeSectionPoints; ++j) {
            // For i = 1, j = 2, k is 21 and the quad becomes triangles 21, 40, 41 and 21, 41, 22.
            // The last section is not joined to the first, so a closed ring needs its first
            // direction repeated at the end.
            const auto k = static_cast<std::uint32_t>(i * kTubeSectionPoints + j);
            const auto next = static_cast<std::uint32_t>(kTubeSectionPoints);
            out.indices.insert(out.indices.end(), {k, k + next, k + next + 1, k, k + next + 1, k + 1});
        }
    }
}

void recolour_tube_mesh(const TubeTemplate& tube, Mesh& mesh, Color32 colour, TubeLight light) {
    // Taken before the resize below, while the size still equals the index of the first new
    // vertex.
    const auto base = static_cast<std::uint32_t>(mesh.vertices.size());
    const float alpha = static_cast<float>(channel(colour, 3));
    const float red = static_cast<float>(channel(colour, 0));
    const float green = static_cast<float>(channel(colour, 1));
    const float blue = static_cast<float>(channel(colour, 2));
    const Color32 alpha_bits = colour & IM_COL32_A_MASK;
    // Rounded half up: every value is at least 0 here.
    const auto byte = [alpha](float value) { return static_cast<Color32>(std::clamp(value, 0.0F, alpha) + 0.5F); };
    const std::size_t first = mesh.vertices.size();
    mesh.vertices.resize(first + tube.vertices.size());
    MeshVertex* out = mesh.vertices.data() + first;
    for (const TubeVertex& v : tube.vertices) {
        // Shine is scaled by alpha and each sum is capped at alpha, which keeps the result
        // premultiplied. Red 200 at alpha 255 with d = 1 under kBaseRingLight gives 198 + 14.025,
        // stored as 212.
        const float shade = light.ambient + light.diffuse * v.diffuse;
        const float shine = light.specular * alpha * v.highlight;
        *out++ = {v.position, byte(red * shade + shine) | byte(green * shade + shine) << 8 |
                                  byte(blue * shade + shine) << 16 | alpha_bits};
    }
    const std::size_t first_index = mesh.indices.size();
    mesh.indices.resize(first_index + tube.indices.size());
    std::uint32_t* indices = mesh.indices.data() + first_index;
    for (const std::uint32_t index : tube.indices)
        *indices++ = index + base;
}

void add_gradient_disc(Mesh& mesh, ImVec2 centre, float radius, Color32 centre_colour, Color32 edge_colour,
                       int segments) {
    if (segments < 3) return;
    const auto base = static_cast<std::uint32_t>(mesh.vertices.size());
    mesh.vertices.push_back({centre, centre_colour});
    for (int i = 0; i <= segments; ++i) {
        // The modulo gives the last rim point the very angle of the first, so the fan closes
        // without a rounding gap.
        const float angle = connection::kRingTurn * static_cast<float>(i % segments) / static_cast<float>(segments);
        mesh.vertices.push_back(
            {ImVec2(centre.x + radius * std::cos(angle), centre.y + radius * std::sin(angle)), edge_colour});
    }
    for (int i = 0; i < segments; ++i) {
        const auto rim = base + 1 + static_cast<std::uint32_t>(i);
        mesh.indices.insert(mesh.indices.end(), {base, rim, rim + 1});
    }
}

void paint_mesh(ImDrawList& painter, const Mesh& mesh) {
    if (mesh.vertices.empty() || mesh.indices.empty()) return;
    // A draw command's indices are 16 bits wide; the ring's meshes stay far
    // below 65,536 vertices, so one reservation holds each.
    if (mesh.vertices.size() > 0xFFFF) return;
    const ImVec2 white = painter._Data->TexUvWhitePixel;
    painter.PrimReserve(static_cast<int>(mesh.indices.size()), static_cast<int>(mesh.vertices.size()));
    // Read after PrimReserve, which may start a new vertex offset and reset the counter, and
    // before PrimWriteVtx, which advances it.
    const auto base = static_cast<ImDrawIdx>(painter._VtxCurrentIdx);
    for (const MeshVertex& v : mesh.vertices)
        painter.PrimWriteVtx(v.position, white, theme::straight_alpha(v.colour));
    for (const std::uint32_t index : mesh.indices)
        painter.PrimWriteIdx(static_cast<ImDrawIdx>(base + index));
}

}  // namespace korvane::mesh_vpn::ui::relay_ring
