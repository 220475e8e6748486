// The per-frame widget registry, under the name the window's views have
// always included it by; it lives with the building blocks.
#pragma once

#include "mesh_vpn/ui/widgets/widget_registry.hpp"
