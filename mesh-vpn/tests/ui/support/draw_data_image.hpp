// Test helper: a picture of what the window drew in a frame of a headless
// ImGui context, for a person to look at. The frame's draw lists (the same
// triangles, colours, clip rectangles and font atlas the OpenGL renderer
// gets) are filled in software and saved as a PNG through ImageMagick's
// `convert`.
#pragma once

#include "support/run_program.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace korvane::test_support {

// Rasterises ImGui draw data on the CPU into a float RGB picture. The constructor fills the
// picture with the background, each draw() blends another set of triangles over the result so far,
// and save_png() and at() read it back as 8-bit values. draw() resolves vertices and clip
// rectangles for the private triangle step, which does the sampling and blending. The ImGui
// context that produced the data must still be current during draw(), because the font atlas is
// fetched through it.
class DrawDataImage {
public:
    // The background's alpha is ignored, so the picture starts opaque.
    DrawDataImage(int width, int height, ImU32 background) : width_(width), height_(height) {
        pixels_.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
        for (std::size_t i = 0; i < pixels_.size(); i += 3) {
            pixels_[i] = channel(background, IM_COL32_R_SHIFT);
            pixels_[i + 1] = channel(background, IM_COL32_G_SHIFT);
            pixels_[i + 2] = channel(background, IM_COL32_B_SHIFT);
        }
    }

    // Fills every triangle of `data`, in order, blended over what is there.
    void draw(const ImDrawData& data) {
        // ImGui keeps ownership of the atlas pixels; they are only borrowed here and must not be
        // freed.
        unsigned char* atlas = nullptr;
        int atlas_width = 0;
        int atlas_height = 0;
        ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&atlas, &atlas_width, &atlas_height);
        for (int l = 0; l < data.CmdListsCount; ++l) {
            const ImDrawList& list = *data.CmdLists[l];
            for (const ImDrawCmd& cmd : list.CmdBuffer) {
                // A callback command carries a function to call instead of triangles to fill.
                if (cmd.UserCallback != nullptr) continue;
                // Clip rectangles come in ImGui's display coordinates, so the display origin is
                // taken off: with DisplayPos.x 100, a clip edge at 130 lands on picture column 30.
                // Vertices get the same shift in triangle().
                const ImVec4 clip(cmd.ClipRect.x - data.DisplayPos.x, cmd.ClipRect.y - data.DisplayPos.y,
                                  cmd.ClipRect.z - data.DisplayPos.x, cmd.ClipRect.w - data.DisplayPos.y);
                // Adding 2 to i, not subtracting it from the unsigned ElemCount, keeps an empty
                // command from wrapping round.
                for (unsigned i = 0; i + 2 < cmd.ElemCount; i += 3) {
                    const ImDrawVert* v[3];
                    for (int k = 0; k < 3; ++k)
                        v[k] = &list.VtxBuffer[static_cast<int>(
                            cmd.VtxOffset +
                            list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i + static_cast<unsigned>(k))])];
                    triangle(v, clip, atlas, atlas_width, atlas_height, data.DisplayPos);
                }
            }
        }
    }

    // Writes the picture as PNG; false when it could not.
    bool save_png(const std::filesystem::path& png) const {
        const auto ppm = std::filesystem::path(png).replace_extension(".ppm");
        {
            // The inner scope closes and flushes the stream before convert opens the file.
            std::ofstream out(ppm, std::ios::binary);
            out << "P6\n" << width_ << " " << height_ << "\n255\n";
            for (const float value : pixels_)
                out.put(static_cast<char>(std::clamp(std::lround(value * 255.0F), 0L, 255L)));
        }
        const bool converted =
            run_program("/usr/bin/convert", {ppm.string(), png.string()}, {{"PATH", "/usr/bin:/bin"}}).status == 0;
        // The intermediate file goes whether or not the conversion worked.
        std::filesystem::remove(ppm);
        return converted;
    }

    // The colour at (x, y), 0 to 255 a channel.
    std::array<int, 3> at(int x, int y) const {
        // Expects x and y inside the picture. With width 520, (3, 2) gives (2 * 520 + 3) * 3 =
        // 3129, its red value.
        const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + x) * 3;
        return {static_cast<int>(std::lround(pixels_[i] * 255)), static_cast<int>(std::lround(pixels_[i + 1] * 255)),
                static_cast<int>(std::lround(pixels_[i + 2] * 255))};
    }

private:
    static float channel(ImU32 colour, int shift) { return static_cast<float>((colour >> shift) & 0xFF) / 255.0F; }

    void triangle(const ImDrawVert* const v[3], const ImVec4& clip, const unsigned char* atlas, int atlas_width,
                  int atlas_height, ImVec2 origin) {
        const ImVec2 p[3] = {{v[0]->pos.x - origin.x, v[0]->pos.y - origin.y},
                             {v[1]->pos.x - origin.x, v[1]->pos.y - origin.y},
                             {v[2]->pos.x - origin.x, v[2]->pos.y - origin.y}};
        // Twice the signed area; its sign follows the winding, and dividing by it below makes
        // inside weights positive either way.
        const float area = (p[1].x - p[0].x) * (p[2].y - p[0].y) - (p[2].x - p[0].x) * (p[1].y - p[0].y);
        // A degenerate triangle covers nothing and would divide by zero below.
        if (std::abs(area) < 1e-6F) return;
        const int x0 = std::max({0, static_cast<int>(std::floor(std::min({p[0].x, p[1].x, p[2].x}))),
                                 static_cast<int>(std::floor(clip.x))});
        // The clip's right edge is exclusive: clip.z 30 makes 29 the last column. When box, clip
        // and picture do not overlap, x1 falls below x0 and the loop does nothing.
        const int x1 = std::min({width_ - 1, static_cast<int>(std::ceil(std::max({p[0].x, p[1].x, p[2].x}))),
                                 static_cast<int>(std::ceil(clip.z)) - 1});
        const int y0 = std::max({0, static_cast<int>(std::floor(std::min({p[0].y, p[1].y, p[2].y}))),
                                 static_cast<int>(std::floor(clip.y))});
        const int y1 = std::min({height_ - 1, static_cast<int>(std::ceil(std::max({p[0].y, p[1].y, p[2].y}))),
                                 static_cast<int>(std::ceil(clip.w)) - 1});
        for (int y = y0; y <= y1; ++y) {
            for (int x = x0; x <= x1; ++x) {
                const float px = static_cast<float>(x) + 0.5F;
                const float py = static_cast<float>(y) + 0.5F;
                // Barycentric weights; a pixel centre inside for either winding.
                const float w0 = ((p[1].x - px) * (p[2].y - py) - (p[2].x - px) * (p[1].y - py)) / area;
                const float w1 = ((p[2].x - px) * (p[0].y - py) - (p[0].x - px) * (p[2].y - py)) / area;
                const float w2 = 1.0F - w0 - w1;
                if (w0 < 0 || w1 < 0 || w2 < 0) continue;
                float colour[4];
                for (int c = 0; c < 4; ++c) {
                    const int shift = c * 8;  // R, G, B, A from the low byte up
                    colour[c] = w0 * channel(v[0]->col, shift) + w1 * channel(v[1]->col, shift) +
                                w2 * channel(v[2]->col, shift);
                }
                const float u = w0 * v[0]->uv.x + w1 * v[1]->uv.x + w2 * v[2]->uv.x;
                const float t = w0 * v[0]->uv.y + w1 * v[1]->uv.y + w2 * v[2]->uv.y;
                // Takes the nearest texel without filtering; in a 512 wide atlas u 0.5 gives 256,
                // while u 1.0 gives 512 and is clamped to 511.
                const int tx = std::clamp(static_cast<int>(u * static_cast<float>(atlas_width)), 0, atlas_width - 1);
                const int ty = std::clamp(static_cast<int>(t * static_cast<float>(atlas_height)), 0, atlas_height - 1);
                const unsigned char* texel = atlas + (static_cast<std::size_t>(ty) * atlas_width + tx) * 4;
                // Solid shapes point at a white atlas texel, so this leaves their vertex colour
                // unchanged, while glyph texels scale the alpha.
                for (int c = 0; c < 4; ++c)
                    colour[c] *= static_cast<float>(texel[c]) / 255.0F;
                const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + x) * 3;
                for (int c = 0; c < 3; ++c)
                    pixels_[i + c] = colour[c] * colour[3] + pixels_[i + c] * (1.0F - colour[3]);
            }
        }
    }

    int width_;
    int height_;
    // Rows from the top, three floats a pixel, nominally 0 to 1; rounding waits until reading, so
    // repeated blends do not add up rounding errors.
    std::vector<float> pixels_;
};

}  // namespace korvane::test_support
