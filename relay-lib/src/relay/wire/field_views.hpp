// Transitional: the borrowed field views are the wire library's
// ("wire/field_views.hpp", namespace korvane::wire). This header keeps the
// former spelling (korvane::relay::wire) for the VPN's code until it includes
// the wire library directly; relay code never includes it.
#pragma once

#include "wire/field_views.hpp"

namespace korvane::relay::wire {

using korvane::wire::bytes_or_empty;
using korvane::wire::optional_bytes;
using korvane::wire::optional_text;
using korvane::wire::text_or_empty;

}  // namespace korvane::relay::wire
