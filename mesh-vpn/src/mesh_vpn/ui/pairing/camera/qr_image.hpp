// The QR image decoder of the add-home dialog: a picture file dropped onto
// the dialog is read (a regular file of at most 8 MiB), decoded as PNG or
// JPEG of at most 4096 × 4096 pixels with at most 64 MiB of decoder memory,
// searched for exactly one QR code, and the code's text, trimmed, is checked
// with `parse_home_code`. Every failure is one configuration error whose
// display form the dialog shows; nothing is logged and the file is never
// written. The path is opened without waiting, so a FIFO or a device node
// dropped on the dialog is refused instead of holding the thread.
//
// How the dialog uses it (a file dropped while the code entry shows and no
// decode is pending):
//
//     auto [sender, receiver] = platform::runtime::oneshot::channel<camera::QrImageResult>();
//     pairing_runtime.handle().spawn_blocking(
//         [path, sender = std::move(sender), waker]() mutable {
//             camera::qr_image_decode_task(path, std::move(sender), [waker] { wake(waker); });
//         });
//     pairing.image_decode = std::move(receiver);
//
//     // Once per frame: receiver.try_receive() gives the text (it fills the
//     // code field) or the error (its display text, errors::to_string); a
//     // closed channel means the decoder ended without a result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "mesh_vpn/errors/service_error.hpp"
#include "platform/runtime/oneshot.hpp"

namespace korvane::mesh_vpn::ui::pairing::camera {

inline constexpr std::size_t kMaxQrImageFileBytes = 8'388'608;
inline constexpr std::uint32_t kMaxQrImageSide = 4096;
inline constexpr std::size_t kMaxQrImageDecoderBytes = 67'108'864;

// The trimmed code text, or a configuration error.
using QrImageResult = std::expected<std::string, errors::ServiceError>;

QrImageResult decode_qr_image(const std::filesystem::path& path);

// What `decode_qr_image` does with the file's bytes once read: from the
// size check of what was read to the code's check.
QrImageResult decode_qr_image_bytes(std::span<const std::uint8_t> bytes);

// The dialog's work item: decodes `path` and sends the result; when the
// send succeeds, calls `repaint`. A dialog that dropped its receiver gets
// nothing.
void qr_image_decode_task(const std::filesystem::path& path, platform::runtime::oneshot::Sender<QrImageResult> sender,
                          const std::function<void()>& repaint);

}  // namespace korvane::mesh_vpn::ui::pairing::camera
