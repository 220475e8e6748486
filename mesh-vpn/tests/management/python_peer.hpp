// The independent signer and verifier of management records for the tests:
// Python's cryptography, with the digest taken by b3sum
// (digest_signature_peer.py beside this file).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/temp_folder.hpp"

namespace korvane::mesh_vpn::management::testing {

// Python's cryptography, with the digest taken by b3sum, as the other side.
class PythonPeer {
public:
    static std::string run(const std::string& arguments) {
        const std::string script = std::string(KORVANE_TEST_DIR) + "/management/digest_signature_peer.py";
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((KORVANE_PYTHON " " + script + " " + arguments).c_str(), "r"),
                                                   pclose);
        std::string out;
        char buffer[256];
        while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()))
            out += buffer;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    static std::string hex(std::span<const std::uint8_t> bytes) {
        std::string out;
        char two[3];
        for (auto b : bytes) {
            std::snprintf(two, sizeof two, "%02x", b);
            out += two;
        }
        return out;
    }
    static std::string file_with(const test_support::TempFolder& folder, std::span<const std::uint8_t> bytes) {
        return folder.write("body", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
            .string();
    }
};

// The 64-byte signature Python makes with `seed` over BLAKE3 of `body`.
inline std::array<std::uint8_t, 64> python_signature(std::span<const std::uint8_t> seed,
                                                     std::span<const std::uint8_t> body) {
    const test_support::TempFolder folder;
    const auto file = PythonPeer::file_with(folder, body);
    const auto text = PythonPeer::run("sign " + PythonPeer::hex(seed) + " " + file);
    std::array<std::uint8_t, 64> out{};
    if (text.size() != 128) return out;
    for (std::size_t i = 0; i < 64; ++i)
        out[i] = static_cast<std::uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
    return out;
}

// Python's verdict on an Ed25519 signature by `public_key` over BLAKE3 of
// `body`.
inline bool python_verifies(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> signature,
                            std::span<const std::uint8_t> body) {
    const test_support::TempFolder folder;
    const auto file = PythonPeer::file_with(folder, body);
    return PythonPeer::run("verify " + PythonPeer::hex(public_key) + " " + PythonPeer::hex(signature) + " " + file) ==
           "valid";
}

}  // namespace korvane::mesh_vpn::management::testing
