// The meshes the relay ring is painted with: a shaded half tube along a
// circle (lit once, recoloured per frame) and a gradient disc. Vertices
// carry premultiplied colours; the painter turns them to straight alpha
// when it hands them to the draw list.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mesh_vpn/ui/connection/relay_ring.hpp"
#include "mesh_vpn/ui/theme/palette.hpp"

namespace korvane::mesh_vpn::ui::relay_ring {

using theme::Color32;

// Points of one cross-section of the tube: 0°, 10°, … 180°.
inline constexpr std::size_t kTubeSectionPoints = 19;

struct MeshVertex {
    ImVec2 position;
    Color32 colour = 0;
};

struct Mesh {
    std::vector<MeshVertex> vertices;
    std::vector<std::uint32_t> indices;
};

// One lit vertex of a tube template: its place, its diffuse light d and
// its highlight d^18.
struct TubeVertex {
    ImVec2 position;
    float diffuse = 0;
    float highlight = 0;
};

struct TubeTemplate {
    std::vector<TubeVertex> vertices;
    std::vector<std::uint32_t> indices;
};

// Fills `out` with the tube along `centreline` (unit directions; the first
// `count` are used) on a circle of radius `ring_radius` about the centre of
// `rect`, its cross-section r = 0.028 × the rectangle's width tilted by
// 0.24 rad about the horizontal and 0.12 rad about the vertical axis.
void build_tube_mesh(TubeTemplate& out, connection::RingRect rect, std::span<const ImVec2> centreline,
                     std::size_t count, float ring_radius);

// The light a template is coloured with: c' = clamp(c·(a + b·d) + s·alpha·d^18, 0, alpha).
struct TubeLight {
    float ambient = 0;
    float diffuse = 0;
    float specular = 0;
};
inline constexpr TubeLight kBaseRingLight{0.9F, 0.09F, 0.055F};

// Appends `tube` to `mesh` in `colour` under `light`.
void recolour_tube_mesh(const TubeTemplate& tube, Mesh& mesh, Color32 colour, TubeLight light);

// A triangle fan: the centre in `centre_colour`, `segments` + 1 rim points
// (the last repeating the first) in `edge_colour`.
void add_gradient_disc(Mesh& mesh, ImVec2 centre, float radius, Color32 centre_colour, Color32 edge_colour,
                       int segments);

// Hands `mesh` to the draw list (straight alpha, white texel).
void paint_mesh(ImDrawList& painter, const Mesh& mesh);

}  // namespace korvane::mesh_vpn::ui::relay_ring
