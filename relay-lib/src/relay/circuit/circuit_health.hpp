// The health record the pool keeps beside each circuit. The pool only drops
// it with its circuit; the health code fills the record in.
#pragma once

namespace korvane::relay::circuit {

struct CircuitHealth {};

}  // namespace korvane::relay::circuit
