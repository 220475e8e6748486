// Transitional: the buffer verifier is the wire library's
// ("wire/buffer_verifier.hpp", namespace korvane::wire). This header keeps
// the former spelling (korvane::relay::wire) for the VPN's code until it
// includes the wire library directly; relay code never includes it.
#pragma once

#include "wire/buffer_verifier.hpp"

namespace korvane::relay::wire {

using korvane::wire::AlignedBytes;
using korvane::wire::BufferFormat;
using korvane::wire::kVerifyBaseAlignment;
using korvane::wire::verify_buffer;
using korvane::wire::VerifyError;
using korvane::wire::VerifyFault;
using korvane::wire::VerifyLimits;

}  // namespace korvane::relay::wire
