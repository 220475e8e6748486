// The reader of access-password verifier texts (Argon2 hashes in the PHC
// string format). What reads must be within libargon2's limits and must
// read back to the same hash from the text it formats to. Seeds: texts of
// each variant and version, with and without "v=", and near misses.
#include <string_view>

#include "harness/round_trip.hpp"
#include "mesh_vpn/admission/password_access/configuration/access_password_hash.hpp"

namespace korvane::fuzz {

std::vector<Input> seeds() {
    return {
        bytes_of("$argon2id$v=19$m=19456,t=2,p=1$WlpaWlpaWlpaWlpaWlpaWg$j8rg9Jg9+JY2HvSuPeWpQFl27g/4U4wBDGcMuA7bWPw"),
        bytes_of("$argon2i$v=16$m=8,t=1,p=1$AQEBAQEBAQE$AAAAAA"),
        bytes_of("$argon2d$m=4096,t=3,p=4$c29tZXNhbHQ$cGFzc3dvcmRoYXNo"),
        bytes_of("$argon2id$v=19$m=019456,t=2,p=1$WlpaWlpaWlpaWlpaWlpaWg$j8rg9Jg9"),
        bytes_of("$argon2id$v=19$m=19456,t=2,p=1$WlpaWlpaWlpaWlpaWlpaWg==$j8rg9Jg9$"),
        bytes_of("$argon2id$v=19$m=4294967295,t=4294967295,p=16777215$AAAAAAAAAAA$AAAAAA"),
    };
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane::mesh_vpn::admission::password_access;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto hash = parse_password_hash(text);
    if (!hash) return 0;
    korvane::fuzz::require(hash->salt.size() >= 8 && hash->hash.size() >= 4);
    korvane::fuzz::require(hash->parameters.memory_kib >= 8 * hash->parameters.parallelism);
    const auto again = parse_password_hash(format_password_hash(*hash));
    korvane::fuzz::require(again && *again == *hash);
    return 0;
}
