/*
 * Compares two texts of each tabled error with fixed strings: the sentence from to_string and the
 * short form from debug_form. The rows are plain data and one loop runs both functions on them, so
 * a new error kind needs only a new row. A change of wording in the library fails here until the
 * row is changed as well.
 */
#include "mesh_vpn/management/transport_error.hpp"

#include <gtest/gtest.h>

namespace {

using korvane::mesh_vpn::management::ManagementTransportError;

TEST(ManagementTransportError, Texts) {
    using K = ManagementTransportError::Kind;
    // Rows built as {kind, {}} carry an empty detail, and their texts depend on the kind alone.
    // The transport row carries a detail: "relay gone" follows a colon in the sentence and stands
    // quoted in brackets in the short form.
    const struct {
        ManagementTransportError error;
        std::string_view display;
        std::string_view debug;
    } rows[] = {
        {{K::Malformed, {}}, "management record is malformed", "Malformed"},
        {{K::Oversized, {}}, "management record exceeds its encoded limit", "Oversized"},
        {{K::InvalidSignature, {}}, "management record has an invalid signature", "InvalidSignature"},
        {{K::InvalidIdentity, {}}, "management record uses an invalid identity", "InvalidIdentity"},
        {{K::UnsupportedProtocol, {}}, "management record uses an unsupported protocol version", "UnsupportedProtocol"},
        {{K::InvalidDomain, {}}, "management record uses an invalid domain", "InvalidDomain"},
        {{K::InvalidPayload, {}}, "management record uses an invalid payload", "InvalidPayload"},
        {{K::WrongTarget, {}}, "management record targets another host", "WrongTarget"},
        {{K::UnauthorizedTransport, {}}, "management transport identity is not authorized", "UnauthorizedTransport"},
        {{K::UnauthorizedSigner, {}}, "management signing identity is not authorized", "UnauthorizedSigner"},
        {{K::StaleBoot, {}}, "management request boot nonce is stale", "StaleBoot"},
        {{K::ReplayRejected, {}}, "management request was replayed", "ReplayRejected"},
        {{K::InvalidReleaseVersion, {}}, "management release version is invalid", "InvalidReleaseVersion"},
        {{K::InvalidArtifactBounds, {}}, "management artifact bounds are invalid", "InvalidArtifactBounds"},
        {{K::TimedOut, {}}, "management request timed out", "TimedOut"},
        {{K::Cancelled, {}}, "management transport was cancelled", "Cancelled"},
        {ManagementTransportError::transport("relay gone"), "management transport is unavailable: relay gone",
         R"(Transport("relay gone"))"},
        {{K::Closed, {}}, "management request stream closed", "Closed"},
        {{K::Busy, {}}, "management host is busy", "Busy"},
    };
    for (const auto& row : rows) {
        // Both functions are called without a namespace and are found through the namespace of
        // their argument's type.
        EXPECT_EQ(to_string(row.error), row.display);
        EXPECT_EQ(debug_form(row.error), row.debug);
    }
}

}  // namespace
