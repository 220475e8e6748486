// How the process's heap treats the packet buffers: the programs set it
// first thing in `main`, before any thread starts.
//
// glibc returns the free top of its heap to the kernel as soon as it grows
// past 128 KiB, and serves blocks above its adaptive threshold straight
// from the kernel. A session packet of 64 KiB allocates and frees a few
// blocks of its size, so with those defaults every packet gave memory back
// and took it again, its pages faulted in afresh each time (a 64 KiB seal
// spent as long in page faults as in its cryptography).
#pragma once

namespace korvane::platform::memory {

// Blocks up to 2 MiB (every stream buffer, with room) come from the heap,
// and the heap keeps up to 4 MiB of free space at its top before it gives
// any back: the rule glibc itself applies once it has seen a 2 MiB block
// freed. False when the C library refused a setting.
bool keep_packet_buffers_in_the_heap() noexcept;

}  // namespace korvane::platform::memory
