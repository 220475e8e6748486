// Builder buffers lent to encoders whose finished bytes leave as an owned
// `FinishedBuffer` (a sealed session packet handed to a stream write): the
// buffer goes back to a process-wide pool when the `FinishedBuffer` that
// holds it is destroyed, on whatever thread that happens, and the next
// encoding of a similar size takes it again instead of a fresh one from the
// heap. The pool keeps a bounded number of bytes; what it cannot keep goes
// back to the heap.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>

namespace korvane::relay::wire {

// The process's pool, made on first use and never destroyed, so that a
// buffer may come back at any time, during exit too. Give it to a
// FlatBufferBuilder (not owned by it).
flatbuffers::Allocator& recycled_buffers();

// What the pool keeps: at most this many idle buffers, this many bytes in
// all, none larger than the last.
inline constexpr std::size_t kRecycledBufferCount = 32;
inline constexpr std::size_t kRecycledBufferBytes = 16u << 20;
inline constexpr std::size_t kLargestRecycledBuffer = 2u << 20;

// The idle buffers the pool holds now, for tests.
std::size_t recycled_buffers_idle();

}  // namespace korvane::relay::wire
