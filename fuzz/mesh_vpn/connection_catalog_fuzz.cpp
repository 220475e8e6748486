// The saved-connection catalog over any text: the reader and the limits.
// A catalog the checks accept writes back to a text that reads as the same
// catalog and passes them again, and its Homes make a model with one entry,
// one id and one name key each (the checks and the model agree on which
// names are the same name).
// Seeds: an empty catalog, a selected pair of Homes, names that differ in
// case only, an extra key.
#include <cstdlib>

#include "harness/fuzz_seeds.hpp"
#include "mesh_vpn/ui/connections/connection_catalog.hpp"

namespace korvane::fuzz {

std::vector<Input> seeds() {
    const std::string a = "0123456789abcdef0123456789abcdef";
    const std::string b = "FEDCBA9876543210FEDCBA9876543210";
    return {
        bytes_of("profiles = []\n"),
        bytes_of("selected_profile_id = \"" + a + "\"\n\n[[profiles]]\nid = \"" + a + "\"\nname = \"Den\"\n\n" +
                 "[[profiles]]\nid = \"" + b + "\"\nname = \"Äpfel Σ\"\n"),
        bytes_of("[[profiles]]\nid = \"" + a + "\"\nname = \"ς\"\n\n[[profiles]]\nid = \"" + b + "\"\nname = \"Σ\"\n"),
        bytes_of("version = 1\nprofiles = []\n"),
    };
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane::mesh_vpn::ui::connections;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path path = "/catalog.toml";
    auto catalog = parse_connection_catalog(text, path);
    if (!catalog || !validate_stored_catalog(*catalog)) return 0;
    auto written = encode_connection_catalog(*catalog);
    if (!written) std::abort();
    auto back = parse_connection_catalog(*written, path);
    if (!back || *back != *catalog || !validate_stored_catalog(*back)) std::abort();

    LoadedHomes loaded{{}, catalog->selected_profile_id};
    for (const auto& profile : catalog->profiles)
        loaded.homes.push_back(SavedHome{profile.id, profile.name, "host", PasswordNotSaved{}, 1400, std::nullopt});
    const auto model = build_connection_catalog({"/", path}, "/", std::move(loaded));
    const auto count = catalog->profiles.size();
    if (model.entries.size() != count || model.id_index.size() != count || model.name_index.size() != count ||
        model.render_order.size() != count) {
        std::abort();
    }
    return 0;
}
