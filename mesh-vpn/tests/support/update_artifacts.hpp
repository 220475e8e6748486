// Test helper: staged update artifacts made with zlib, as an administrator's
// tool would make them (one gzip member), and the artifact manifest that
// promises exactly their sizes and digests. For the staging tests, the
// unpacker's fuzz target and the staging benchmark.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "mesh_vpn/management/management_records.hpp"
#include "relay/crypto/blake3_hasher.hpp"

namespace korvane::test_support {

using ArtifactBytes = std::vector<std::uint8_t>;

// One gzip member (RFC 1952) holding `payload`. The room for the worst case
// is left unwritten, so only the bytes deflate writes take memory (a
// sanitizer build's program is over a gigabyte).
inline ArtifactBytes gzip_member(std::span<const std::uint8_t> payload, int level = 6) {
    z_stream stream{};
    if (::deflateInit2(&stream, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    const std::size_t room = ::deflateBound(&stream, payload.size()) + 64;
    const std::unique_ptr<std::uint8_t[]> written(new std::uint8_t[room]);
    stream.next_in = const_cast<Bytef*>(payload.data());
    stream.avail_in = static_cast<uInt>(payload.size());
    stream.next_out = written.get();
    stream.avail_out = static_cast<uInt>(room);
    const int status = ::deflate(&stream, Z_FINISH);
    ArtifactBytes out(written.get(), written.get() + stream.total_out);
    ::deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

// Bytes that compress to about a quarter, like a program: a repeating
// pattern with a counter mixed in.
inline ArtifactBytes program_like_bytes(std::size_t size) {
    ArtifactBytes bytes(size);
    std::uint32_t state = 0x12345678;
    for (std::size_t i = 0; i < size; ++i) {
        if (i % 4 == 0) state = state * 1103515245u + 12345u;
        bytes[i] = (i % 16 < 4) ? static_cast<std::uint8_t>(state >> (8 * (i % 4))) : static_cast<std::uint8_t>(i % 7);
    }
    return bytes;
}

// The manifest that `archive` (a gzip of `payload`) satisfies exactly.
inline mesh_vpn::management::ArtifactManifestRecord manifest_for(std::span<const std::uint8_t> archive,
                                                                 std::span<const std::uint8_t> payload) {
    mesh_vpn::management::ArtifactManifestRecord manifest;
    manifest.compressed_size = archive.size();
    manifest.uncompressed_size = payload.size();
    manifest.compressed_blake3 = relay::crypto::blake3_hash(archive);
    manifest.executable_blake3 = relay::crypto::blake3_hash(payload);
    return manifest;
}

}  // namespace korvane::test_support
