// The Home settings of an installation, held inside the main configuration
// record: HomeClientProfile (table `home_client`, a paired device) and
// HostHomePolicy (table `home_host`, a Home host's network policy), with
// their TOML descriptions for the record layer. They sit below the
// configuration because the Home policy checks, the Home sessions and the
// privileged helper read them as well.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/records/document.hpp"

namespace korvane::mesh_vpn::home {

namespace records = platform::records;

// EnumTraits further down lists one spelling for each enumerator of these three types, in the
// order declared here, so a change to one list has to be matched in the other.
enum class HomeConnectionMode : std::uint8_t { home_only, home_internet };
enum class HomeClientAccess : std::uint8_t { paired, password };
enum class SharingVisibility : std::uint8_t { visible, hidden };

// Strictness is kept separately for the two connection modes, and a default-built object is strict
// in both.
struct HomeDnsPreferences {
    bool home_only_strict = true;
    bool home_internet_strict = true;
    friend bool operator==(const HomeDnsPreferences&, const HomeDnsPreferences&) = default;
};

// A default-built profile asks for home_only with strict DNS in both modes, paired access and
// visible sharing. The initialisers matter beyond construction, because the field descriptions
// below mark each key as defaulted and leave some default values out when writing.
struct HomeClientProfile {
    HomeConnectionMode requested_mode = HomeConnectionMode::home_only;
    HomeDnsPreferences dns_preferences;
    HomeClientAccess access = HomeClientAccess::paired;
    SharingVisibility sharing_visibility = SharingVisibility::visible;
    friend bool operator==(const HomeClientProfile&, const HomeClientProfile&) = default;
};

// The two forms of the host interface that connects the home networks; the
// form is recognised by its keys.
struct HardwareInterface {
    std::string name;
    // Starts as all zeros, which validate_interface_selection refuses, so an object whose address
    // was never filled in does not pass that check.
    std::array<std::uint8_t, 6> hardware_address{};
    friend bool operator==(const HardwareInterface&, const HardwareInterface&) = default;
};

// This form can be held and described as a record, but validate_interface_selection answers it
// with a configuration error once its name has passed.
struct AndroidInterface {
    std::string name;
    // The nonzero rule sits in the type, so the field needs no separate test for zero.
    records::NonZeroU64 android_network;
    friend bool operator==(const AndroidInterface&, const AndroidInterface&) = default;
};

using HomeInterfaceSelection = std::variant<HardwareInterface, AndroidInterface>;

// Unlike the client profile, nearly everything here must be stated: the description below lets a
// single key be left out. Equality compares each member, and approved_networks is a vector, so the
// same networks in another order make a different policy.
struct HostHomePolicy {
    std::string display_name;
    records::NonZeroU64 generation;
    HomeInterfaceSelection selected_interface;
    std::vector<records::IpNetwork> approved_networks;
    bool allow_home_internet = false;
    records::SocketAddress strict_resolver;
    // False unless the record says otherwise, so acceptance has to be written down and can't come
    // from a missing key.
    bool loopback_resolver_explicitly_accepted = false;
    friend bool operator==(const HostHomePolicy&, const HostHomePolicy&) = default;
};

}  // namespace korvane::mesh_vpn::home

namespace korvane::platform::records {

// These specialisations stand in the record layer's namespace because a template can't be
// specialised from an unrelated one such as mesh_vpn::home.
template <>
struct EnumTraits<mesh_vpn::home::HomeConnectionMode> {
    static constexpr std::string_view name = "HomeConnectionMode";
    static constexpr std::array<std::string_view, 2> spellings{"home_only", "home_internet"};
};

template <>
struct EnumTraits<mesh_vpn::home::HomeClientAccess> {
    static constexpr std::string_view name = "HomeClientAccess";
    static constexpr std::array<std::string_view, 2> spellings{"paired", "password"};
};

template <>
struct EnumTraits<mesh_vpn::home::SharingVisibility> {
    static constexpr std::string_view name = "SharingVisibility";
    static constexpr std::array<std::string_view, 2> spellings{"visible", "hidden"};
};

template <>
struct RecordTraits<mesh_vpn::home::HomeDnsPreferences> {
    using R = mesh_vpn::home::HomeDnsPreferences;
    static constexpr std::string_view name = "HomeDnsPreferences";
    // A misspelt key is refused instead of ignored. Otherwise "home_only_strct = false" would go
    // unnoticed and the real flag would stay at its default of true.
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
    static constexpr auto fields =
        std::tuple{field("home_only_strict", &R::home_only_strict, Presence::defaulted),
                   field("home_internet_strict", &R::home_internet_strict, Presence::defaulted)};
};

template <>
struct RecordTraits<mesh_vpn::home::HomeClientProfile> {
    using R = mesh_vpn::home::HomeClientProfile;
    using Access = mesh_vpn::home::HomeClientAccess;
    using Visibility = mesh_vpn::home::SharingVisibility;
    static constexpr std::string_view name = "HomeClientProfile";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
    // The first two fields are described without a write condition; the last two are written only
    // when they differ from their defaults.
    static constexpr auto fields =
        std::tuple{field("requested_mode", &R::requested_mode, Presence::defaulted),
                   field("dns_preferences", &R::dns_preferences, Presence::defaulted),
                   field("access", &R::access, Presence::defaulted).written_if([](const Access& access) {
                       // Paired is left out on writing and comes back through the default when the
                       // key is missing; password is written. This condition must therefore name
                       // the same value as the member's initialiser: if the initialiser became
                       // password while this still skipped paired, a stored paired profile would
                       // read back as password.
                       return access != Access::paired;
                   }),
                   field("sharing_visibility", &R::sharing_visibility, Presence::defaulted)
                       .written_if([](const Visibility& visibility) { return visibility != Visibility::visible; })};
};

template <>
struct RecordTraits<mesh_vpn::home::HardwareInterface> {
    using R = mesh_vpn::home::HardwareInterface;
    static constexpr std::string_view kind = "struct variant";
    static constexpr std::string_view name = "HomeInterfaceSelection::Hardware";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
    // Both forms have "name", so the second key tells them apart. A table with "name" and
    // "android_network" fails here twice: it lacks a required key and holds an unknown one.
    static constexpr auto fields = std::tuple{field("name", &R::name, Presence::required),
                                              field("hardware_address", &R::hardware_address, Presence::required)};
};

template <>
struct RecordTraits<mesh_vpn::home::AndroidInterface> {
    using R = mesh_vpn::home::AndroidInterface;
    static constexpr std::string_view kind = "struct variant";
    static constexpr std::string_view name = "HomeInterfaceSelection::Android";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
    // The mirror of the hardware form. Since each form refuses the other's key, a table that holds
    // both "hardware_address" and "android_network" fits neither.
    static constexpr auto fields = std::tuple{field("name", &R::name, Presence::required),
                                              field("android_network", &R::android_network, Presence::required)};
};

template <>
struct ChoiceTraits<mesh_vpn::home::HomeInterfaceSelection> {
    // Only the choice's own name is given here; the keys of each form come from the two
    // descriptions above.
    static constexpr std::string_view name = "HomeInterfaceSelection";
};

template <>
struct RecordTraits<mesh_vpn::home::HostHomePolicy> {
    using R = mesh_vpn::home::HostHomePolicy;
    static constexpr std::string_view name = "HostHomePolicy";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
    // allow_home_internet is required although its member starts as false, so a host record has to
    // state the decision either way. The loopback acceptance may be missing and then stays false.
    static constexpr auto fields = std::tuple{
        field("display_name", &R::display_name, Presence::required),
        field("generation", &R::generation, Presence::required),
        field("selected_interface", &R::selected_interface, Presence::required),
        field("approved_networks", &R::approved_networks, Presence::required),
        field("allow_home_internet", &R::allow_home_internet, Presence::required),
        field("strict_resolver", &R::strict_resolver, Presence::required),
        field("loopback_resolver_explicitly_accepted", &R::loopback_resolver_explicitly_accepted, Presence::defaulted)};
};

}  // namespace korvane::platform::records
