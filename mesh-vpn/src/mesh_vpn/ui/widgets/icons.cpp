#include "mesh_vpn/ui/widgets/icons.hpp"

#include "mesh_vpn/ui/theme/palette.hpp"

#include <array>
#include <initializer_list>

namespace korvane::mesh_vpn::ui::widgets {

namespace {

struct Painter {
    ImDrawList& list;
    ImVec2 min;
    ImVec2 size;
    float stroke;
    ImU32 colour;

    ImVec2 at(float x, float y) const { return ImVec2(min.x + x * size.x, min.y + y * size.y); }
    void dot(ImVec2 centre, float radius, ImU32 c) const { list.AddCircleFilled(centre, radius, c, 16); }
    // A straight stroke with round caps. (Not AddLine: it moves lines half a
    // point toward pixel centres, off their caps.)
    void segment(ImVec2 a, ImVec2 b) const {
        list.PathLineTo(a);
        list.PathLineTo(b);
        list.PathStroke(colour, 0, stroke);
        dot(a, stroke / 2, colour);
        dot(b, stroke / 2, colour);
    }
    void polyline(std::initializer_list<ImVec2> points) const {
        const ImVec2* previous = nullptr;
        for (const ImVec2& point : points) {
            if (previous != nullptr) segment(*previous, point);
            previous = &point;
        }
    }
    void bezier(ImVec2 a, ImVec2 b, ImVec2 c, ImVec2 d) const { list.AddBezierCubic(a, b, c, d, colour, stroke); }

    void power_ring(bool closed_top_left) const {
        bezier(at(0.73F, 0.27F), at(0.91F, 0.45F), at(0.82F, 0.78F), at(0.60F, 0.81F));
        bezier(at(0.60F, 0.81F), at(0.37F, 0.90F), at(0.14F, 0.69F), at(0.20F, 0.45F));
        if (closed_top_left) bezier(at(0.20F, 0.45F), at(0.22F, 0.37F), at(0.24F, 0.32F), at(0.27F, 0.27F));
        segment(at(0.5F, 0.13F), at(0.5F, 0.44F));
    }
};

}  // namespace

void paint_icon(ImDrawList& painter, ImVec2 min, ImVec2 max, IconKind kind, ImU32 colour, ImU32 second) {
    const ImVec2 size(max.x - min.x, max.y - min.y);
    const Painter p{painter, min, size, icon_stroke_width(size), theme::straight_alpha(colour)};
    switch (kind) {
        case IconKind::Power: p.power_ring(true); break;
        case IconKind::PowerCheck:
            p.power_ring(true);
            p.polyline({p.at(0.37F, 0.52F), p.at(0.48F, 0.63F), p.at(0.65F, 0.45F)});
            break;
        case IconKind::Cross:
            p.segment(p.at(0.69F, 0.31F), p.at(0.31F, 0.69F));
            p.segment(p.at(0.31F, 0.31F), p.at(0.69F, 0.69F));
            break;
        case IconKind::PowerOpen: p.power_ring(false); break;
        case IconKind::House:
            p.polyline({p.at(0.18F, 0.48F), p.at(0.5F, 0.19F), p.at(0.82F, 0.48F), p.at(0.82F, 0.80F),
                        p.at(0.59F, 0.80F), p.at(0.59F, 0.61F), p.at(0.41F, 0.61F), p.at(0.41F, 0.80F),
                        p.at(0.18F, 0.80F), p.at(0.18F, 0.48F)});
            break;
        case IconKind::Sliders: {
            for (const float y : {0.25F, 0.5F, 0.75F})
                p.segment(p.at(0.18F, y), p.at(0.82F, y));
            const ImU32 knob = theme::straight_alpha(second);
            const float radius = 0.075F * size.x;
            p.dot(p.at(0.37F, 0.25F), radius, knob);
            p.dot(p.at(0.65F, 0.5F), radius, knob);
            p.dot(p.at(0.44F, 0.75F), radius, knob);
            break;
        }
        case IconKind::Warning:
            p.polyline({p.at(0.5F, 0.15F), p.at(0.85F, 0.5F), p.at(0.5F, 0.85F), p.at(0.15F, 0.5F), p.at(0.5F, 0.15F)});
            p.segment(p.at(0.5F, 0.35F), p.at(0.5F, 0.52F));
            p.dot(p.at(0.5F, 0.66F), p.stroke / 2, p.colour);
            break;
        case IconKind::Chart:
            p.polyline({p.at(0.2F, 0.2F), p.at(0.2F, 0.8F), p.at(0.8F, 0.8F)});
            p.polyline({p.at(0.3F, 0.65F), p.at(0.45F, 0.45F), p.at(0.6F, 0.55F), p.at(0.8F, 0.25F)});
            break;
        case IconKind::FileSend:
            p.polyline({p.at(0.26F, 0.14F), p.at(0.58F, 0.14F), p.at(0.76F, 0.32F), p.at(0.76F, 0.86F),
                        p.at(0.26F, 0.86F), p.at(0.26F, 0.14F)});
            p.polyline({p.at(0.58F, 0.14F), p.at(0.58F, 0.32F), p.at(0.76F, 0.32F)});
            p.segment(p.at(0.51F, 0.74F), p.at(0.51F, 0.46F));
            p.polyline({p.at(0.41F, 0.56F), p.at(0.51F, 0.46F), p.at(0.61F, 0.56F)});
            break;
    }
}

}  // namespace korvane::mesh_vpn::ui::widgets
