#include "mesh_vpn/admission/password_access/configuration/access_password_hash.hpp"

#include <sys/mman.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <argon2.h>

#include "relay/crypto/base64_text.hpp"
#include "relay/crypto/secret_bytes.hpp"

namespace korvane::mesh_vpn::admission::password_access {

namespace {

using relay::crypto::Base64Alphabet;

constexpr std::string_view kCannotProtect = "cannot protect the Home access password";

std::unexpected<ServiceError> invalid_verifier() {
    return errors::config_error(std::string(kInvalidVerifierText));
}

std::unexpected<ServiceError> state_error(std::string_view text) {
    return std::unexpected(ServiceError{ServiceError::State{std::string(text)}});
}

std::string_view variant_name(Argon2Variant variant) {
    switch (variant) {
        case Argon2Variant::argon2d: return "argon2d";
        case Argon2Variant::argon2i: return "argon2i";
        case Argon2Variant::argon2id: return "argon2id";
    }
    return "argon2id";
}

argon2_type library_type(Argon2Variant variant) {
    switch (variant) {
        case Argon2Variant::argon2d: return Argon2_d;
        case Argon2Variant::argon2i: return Argon2_i;
        case Argon2Variant::argon2id: return Argon2_id;
    }
    return Argon2_id;
}

// Takes the text up to the next '$' (or the end) off `rest`.
std::string_view take_field(std::string_view& rest) {
    const auto end = rest.find('$');
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return field;
}

// "<name>=<decimal>" with no sign, no leading zero and a value that fits.
std::optional<std::uint32_t> take_number(std::string_view& rest, std::string_view name, bool last) {
    if (!rest.starts_with(name) || rest.size() <= name.size() || rest[name.size()] != '=') return std::nullopt;
    rest.remove_prefix(name.size() + 1);
    std::size_t digits = 0;
    std::uint64_t value = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(rest[digits] - '0');
        if (value > UINT32_MAX) return std::nullopt;
        ++digits;
    }
    if (digits == 0 || (digits > 1 && rest[0] == '0')) return std::nullopt;
    rest.remove_prefix(digits);
    if (last) return rest.empty() ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(value)) : std::nullopt;
    if (rest.empty() || rest[0] != ',') return std::nullopt;
    rest.remove_prefix(1);
    return static_cast<std::uint32_t>(value);
}

// Argon2's memory straight from the kernel and back to it when the check
// ends, so the allocator's per-thread arenas do not keep 19 MiB per
// blocking thread resident after the checks are done.
int map_memory(std::uint8_t** memory, std::size_t bytes) {
    void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
    *memory = static_cast<std::uint8_t*>(mapped);
    return ARGON2_OK;
}

void unmap_memory(std::uint8_t* memory, std::size_t bytes) {
    ::munmap(memory, bytes);
}

bool parameters_in_limits(const Argon2Parameters& p) {
    return p.iterations >= ARGON2_MIN_TIME && p.parallelism >= ARGON2_MIN_LANES && p.parallelism <= ARGON2_MAX_LANES &&
           p.memory_kib >= ARGON2_MIN_MEMORY && std::uint64_t{p.memory_kib} >= 8ull * p.parallelism &&
           std::uint64_t{p.memory_kib} <= ARGON2_MAX_MEMORY;
}

}  // namespace

std::expected<void, std::string> fill_system_random(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

std::expected<PasswordHash, ServiceError> parse_password_hash(std::string_view text) {
    if (!text.starts_with('$')) return invalid_verifier();
    std::string_view rest = text.substr(1);
    PasswordHash hash;
    const std::string_view name = take_field(rest);
    if (name == "argon2id") {
        hash.parameters.variant = Argon2Variant::argon2id;
    } else if (name == "argon2i") {
        hash.parameters.variant = Argon2Variant::argon2i;
    } else if (name == "argon2d") {
        hash.parameters.variant = Argon2Variant::argon2d;
    } else {
        return invalid_verifier();
    }
    std::string_view field = take_field(rest);
    hash.parameters.version = kArgon2Version10;
    if (field.starts_with("v=")) {
        auto version = take_number(field, "v", true);
        if (!version || (*version != kArgon2Version10 && *version != kArgon2Version13)) return invalid_verifier();
        hash.parameters.version = *version;
        field = take_field(rest);
    }
    const auto memory = take_number(field, "m", false);
    const auto iterations = memory ? take_number(field, "t", false) : std::nullopt;
    const auto parallelism = iterations ? take_number(field, "p", true) : std::nullopt;
    if (!parallelism) return invalid_verifier();
    hash.parameters.memory_kib = *memory;
    hash.parameters.iterations = *iterations;
    hash.parameters.parallelism = *parallelism;
    if (!parameters_in_limits(hash.parameters)) return invalid_verifier();

    const std::string_view salt_text = take_field(rest);
    const std::string_view hash_text = take_field(rest);
    // A '$' after the hash would leave a further field.
    if (!rest.empty() || text.ends_with('$')) return invalid_verifier();
    auto salt = relay::crypto::base64_decode(salt_text, Base64Alphabet::Standard);
    auto digest = relay::crypto::base64_decode(hash_text, Base64Alphabet::Standard);
    if (!salt || !digest || salt->size() < ARGON2_MIN_SALT_LENGTH || digest->size() < ARGON2_MIN_OUTLEN) {
        return invalid_verifier();
    }
    hash.salt = std::move(*salt);
    hash.hash = std::move(*digest);
    return hash;
}

std::string format_password_hash(const PasswordHash& hash) {
    const auto& p = hash.parameters;
    std::string text;
    text.reserve(64 + hash.salt.size() * 2 + hash.hash.size() * 2);
    text += '$';
    text += variant_name(p.variant);
    text += "$v=" + std::to_string(p.version);
    text += "$m=" + std::to_string(p.memory_kib) + ",t=" + std::to_string(p.iterations) +
            ",p=" + std::to_string(p.parallelism);
    text += '$';
    text += relay::crypto::base64_encode(hash.salt, Base64Alphabet::Standard);
    text += '$';
    text += relay::crypto::base64_encode(hash.hash, Base64Alphabet::Standard);
    return text;
}

std::expected<std::vector<std::uint8_t>, ServiceError> derive_argon2_tag(
    const Argon2Parameters& parameters, std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
    std::size_t tag_length, std::span<const std::uint8_t> secret, std::span<const std::uint8_t> associated) {
    static const std::uint8_t kNothing = 0;
    std::vector<std::uint8_t> tag(tag_length);
    argon2_context context{};
    context.out = tag.data();
    context.outlen = static_cast<std::uint32_t>(tag.size());
    // libargon2 takes non-const pointers but only reads these.
    context.pwd = const_cast<std::uint8_t*>(password.empty() ? &kNothing : password.data());
    context.pwdlen = static_cast<std::uint32_t>(password.size());
    context.salt = const_cast<std::uint8_t*>(salt.empty() ? &kNothing : salt.data());
    context.saltlen = static_cast<std::uint32_t>(salt.size());
    context.secret = secret.empty() ? nullptr : const_cast<std::uint8_t*>(secret.data());
    context.secretlen = static_cast<std::uint32_t>(secret.size());
    context.ad = associated.empty() ? nullptr : const_cast<std::uint8_t*>(associated.data());
    context.adlen = static_cast<std::uint32_t>(associated.size());
    context.t_cost = parameters.iterations;
    context.m_cost = parameters.memory_kib;
    context.lanes = parameters.parallelism;
    context.threads = parameters.parallelism;
    context.version = parameters.version;
    context.flags = ARGON2_DEFAULT_FLAGS;
    context.allocate_cbk = map_memory;
    context.free_cbk = unmap_memory;
    if (tag_length > UINT32_MAX || argon2_ctx(&context, library_type(parameters.variant)) != ARGON2_OK) {
        return state_error(kCannotProtect);
    }
    return tag;
}

std::expected<std::string, ServiceError> hash_access_password(config::SecretText password) {
    PasswordHash hash;
    hash.salt.resize(kAccessPasswordSaltBytes);
    if (!fill_system_random(hash.salt)) {
        password.clear();
        return state_error(kCannotProtect);
    }
    const auto bytes = std::as_bytes(std::span(password.view().data(), password.size()));
    auto tag =
        derive_argon2_tag(hash.parameters, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                          hash.salt, kAccessPasswordHashBytes);
    password.clear();
    if (!tag) return std::unexpected(tag.error());
    hash.hash = std::move(*tag);
    return format_password_hash(hash);
}

std::expected<bool, ServiceError> verify_password_hash(std::string_view hash_text, std::string_view password) {
    auto hash = parse_password_hash(hash_text);
    if (!hash) return state_error(kInvalidVerifierText);
    auto tag = derive_argon2_tag(hash->parameters,
                                 std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()),
                                 hash->salt, hash->hash.size());
    if (!tag) return state_error(kInvalidVerifierText);
    const bool equal = relay::crypto::constant_time_equal(*tag, hash->hash);
    OPENSSL_cleanse(tag->data(), tag->size());
    return equal;
}

}  // namespace korvane::mesh_vpn::admission::password_access
