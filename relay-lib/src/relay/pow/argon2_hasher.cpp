#include "relay/pow/argon2_hasher.hpp"

#include <argon2.h>

#include <algorithm>
#include <new>

namespace korvane::relay::pow {

namespace {

constexpr std::size_t block_bytes = 1024;

// libargon2's allocator hooks carry no user pointer, so the memory of the
// hash running on this thread is handed over here for the length of one call.
thread_local Argon2Memory* current_memory = nullptr;

int lend_memory(std::uint8_t** memory, std::size_t bytes) {
    if (current_memory == nullptr || bytes > current_memory->size()) {
        *memory = nullptr;
        return ARGON2_MEMORY_ALLOCATION_ERROR;
    }
    *memory = current_memory->data();
    return ARGON2_OK;
}

void keep_memory(std::uint8_t*, std::size_t) {}

std::uint8_t* mutable_bytes(std::span<const std::uint8_t> bytes) {
    // libargon2 only writes its inputs when asked to wipe them, which we never ask.
    return const_cast<std::uint8_t*>(bytes.data());
}

}  // namespace

std::size_t Argon2Memory::bytes_for(const Argon2Params& params) {
    const std::size_t lanes = std::max<std::uint32_t>(params.lanes, 1);
    const std::size_t sync = lanes * ARGON2_SYNC_POINTS;
    const std::size_t blocks = std::max<std::size_t>(params.m_cost, 2 * sync) / sync * sync;
    return blocks * block_bytes;
}

Argon2Memory::Argon2Memory(const Argon2Params& params) : size_(bytes_for(params)) {
    if (size_ > inline_bytes) {
        heap_.reset(new (std::align_val_t{64}) std::uint8_t[size_]);
    }
}

std::string_view Argon2Failure::text() const {
    return argon2_error_message(code);
}

bool Argon2Failure::is_parameter_error() const {
    return code != ARGON2_MEMORY_ALLOCATION_ERROR && code != ARGON2_THREAD_FAIL;
}

std::expected<void, Argon2Failure> argon2d_hash(const Argon2Params& params, const Argon2Inputs& inputs,
                                                Argon2Memory& memory, std::span<std::uint8_t> out) {
    argon2_context context{};
    context.out = out.data();
    context.outlen = static_cast<std::uint32_t>(out.size());
    context.pwd = mutable_bytes(inputs.password);
    context.pwdlen = static_cast<std::uint32_t>(inputs.password.size());
    context.salt = mutable_bytes(inputs.salt);
    context.saltlen = static_cast<std::uint32_t>(inputs.salt.size());
    context.secret = mutable_bytes(inputs.secret);
    context.secretlen = static_cast<std::uint32_t>(inputs.secret.size());
    context.ad = mutable_bytes(inputs.associated_data);
    context.adlen = static_cast<std::uint32_t>(inputs.associated_data.size());
    context.t_cost = params.t_cost;
    context.m_cost = params.m_cost;
    context.lanes = params.lanes;
    // One thread: the lanes still give the same hash, and concurrent mining
    // runs are already bounded by the producer.
    context.threads = 1;
    context.version = ARGON2_VERSION_13;
    context.allocate_cbk = lend_memory;
    context.free_cbk = keep_memory;
    context.flags = ARGON2_DEFAULT_FLAGS;

    current_memory = &memory;
    const int rc = argon2_ctx(&context, Argon2_d);
    current_memory = nullptr;
    if (rc != ARGON2_OK) {
        return std::unexpected(Argon2Failure{rc});
    }
    return {};
}

}  // namespace korvane::relay::pow
