// The QR image decoder over any file bytes: it either returns a trimmed text
// that the add-home reader accepts, or one configuration error with one of
// its texts; the picture decoders never read or allocate past their limits
// (the sanitizers watch). Seeds: grey PNG and JPEG pictures, other formats'
// first bytes and a header claiming 20000 × 20000; the corpus holds
// qrencode's PNG of a pairing code.
#include <array>
#include <string_view>

#include "harness/fuzz_seeds.hpp"
#include "harness/round_trip.hpp"
#include "mesh_vpn/pairing/home_code/home_code.hpp"
#include "mesh_vpn/ui/pairing/camera/qr_image.hpp"
#include "ui/pairing/camera/qr_pictures.hpp"

namespace korvane::fuzz {

std::vector<Input> seeds() {
    namespace pictures = test_support::qr_pictures;
    auto stripes = pictures::blank(64, 48);
    for (std::size_t i = 0; i < stripes.grey.size(); ++i)
        stripes.grey[i] = (i / 4) % 2 == 0 ? 0 : 255;
    std::vector<std::uint8_t> alpha(stripes.grey.size(), 128);
    return {
        pictures::png_of(stripes),
        pictures::png_of(stripes, &alpha),
        pictures::jpeg_of(stripes),
        pictures::jpeg_of(stripes, 80, true),
        pictures::png_claiming(20'000, 20'000),
        pictures::gif_1x1(),
        pictures::bmp_of(pictures::blank(4, 4)),
        bytes_of("not a picture\n"),
    };
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane::mesh_vpn;
    const auto result = ui::pairing::camera::decode_qr_image_bytes({data, size});
    if (result) {
        korvane::fuzz::require(pairing::home_code::parse_home_code(*result).has_value());
        korvane::fuzz::require(!result->empty() && result->front() != ' ' && result->back() != '\n');
        return 0;
    }
    const auto* config = std::get_if<errors::ServiceError::Config>(&result.error().kind);
    korvane::fuzz::require(config != nullptr);
    static constexpr std::array<std::string_view, 7> kStarts = {
        "QR image size is invalid",
        "cannot identify QR image: ",
        "Korvane QR image must be PNG or JPEG",
        "cannot decode QR image: ",
        "Korvane QR image must contain exactly one QR code",
        "cannot decode Korvane QR code: ",
        "This ",
    };
    bool known = false;
    for (const auto start : kStarts)
        known = known || config->text.starts_with(start);
    // Or a refusal of the add-home reader.
    for (std::uint8_t error = 0; error <= 6; ++error)
        known = known || config->text == pairing::home_code::connection_code_error_text(
                                             static_cast<pairing::home_code::HomeCodeError>(error));
    korvane::fuzz::require(known);
    return 0;
}
