// Builder buffers lent to encoders whose finished bytes leave as an owned
// `FinishedBuffer` (a sealed session packet handed to a stream write): the
// buffer goes back to a process-wide pool when the `FinishedBuffer` that
// holds it is destroyed, on whatever thread that happens, and the next
// encoding of a similar size takes it again instead of a fresh one from the
// heap. The pool keeps a bounded number of bytes; what it cannot keep goes
// back to the heap.
//
// Beside it, a pool of byte vectors for readers that fill a vector whole
// and hand it on (an opened session payload): the vector stays an ordinary
// owned `std::vector`, and whoever is done with it may give it back with
// `recycle_bytes`, on any thread, so that the next reader of a similar size
// takes its storage instead of the heap's. A vector never given back is
// simply freed.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <vector>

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

// A vector of exactly `size` bytes, all zero, its storage from the pool
// when an idle vector fits (without wasting more than half of itself),
// else from the heap. Nothing of the bytes an earlier holder left is
// visible in it.
std::vector<std::uint8_t> take_recycled_bytes(std::size_t size);

// Gives `bytes`' storage back to the pool; what the pool cannot keep goes
// back to the heap. The caller must keep no view into it.
void recycle_bytes(std::vector<std::uint8_t> bytes);

// The vector pool's bounds, as the buffer pool's: at most this many idle
// vectors, this many bytes of capacity in all, none larger than the last.
inline constexpr std::size_t kRecycledVectorCount = 64;
inline constexpr std::size_t kRecycledVectorBytes = 16u << 20;
inline constexpr std::size_t kLargestRecycledVector = 2u << 20;

// The idle vectors the pool holds now, for tests.
std::size_t recycled_bytes_idle();

}  // namespace korvane::relay::wire
