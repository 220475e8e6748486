/*
 * Builds the two hooks through which the dialog reads a code from the camera or from an image
 * file. The camera hook starts a scan and returns three closures that share ownership of one
 * session, so polling, cancelling and the running test all reach the same scan. The image hook
 * decodes on a blocking thread and sends its one result through the caller's channel.
 */
#include "mesh_vpn/ui/pairing/views/camera_scan_sources.hpp"

#include <memory>
#include <utility>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/ui/pairing/camera/camera_error.hpp"
#include "mesh_vpn/ui/pairing/camera/camera_scanner.hpp"
#include "mesh_vpn/ui/pairing/camera/qr_image.hpp"

namespace korvane::mesh_vpn::ui::home_pairing {

namespace camera = ui::pairing::camera;
namespace rt = platform::runtime;

namespace {

// No updates give an empty result, so a frame without news changes nothing in the dialog. The
// outcome is an optional around an expected, hence the double dereference; at most one of the text
// and the error is set.
CameraScanUpdate to_scan_update(std::optional<camera::CameraUpdates> updates) {
    CameraScanUpdate out;
    if (!updates) return out;
    if (updates->preview) {
        out.preview = CameraPreviewImage{.width = updates->preview->width,
                                         .height = updates->preview->height,
                                         .grey = std::move(updates->preview->pixels)};
    }
    if (updates->outcome) {
        if (*updates->outcome) {
            out.scanned_text = std::move(**updates->outcome);
        } else {
            out.error = std::string(camera::camera_error_text(updates->outcome->error()));
        }
    }
    return out;
}

}  // namespace

PairingScanSources camera_scan_sources() {
    PairingScanSources sources;
    sources.start_camera = [](const rt::Handle& runtime, std::function<void()> repaint) {
        // The dialog cancels the scan through the session; the scan's own
        // token is a child of this one.
        const rt::CancellationToken parent;
        auto session =
            std::make_shared<camera::CameraSession>(camera::spawn_camera_task(runtime, parent, std::move(repaint)));
        return CameraScanSession{
            .take_updates = [session] { return to_scan_update(camera::take_camera_updates(*session)); },
            .cancel = [session] { session->cancel(); },
            .running = [session] { return session->running(); },
        };
    };
    sources.decode_image = [](const rt::Handle& runtime, std::filesystem::path path,
                              rt::mpsc::Sender<QrImageResult> result, std::function<void()> repaint) {
        (void)runtime.spawn_blocking(
            [path = std::move(path), result = std::move(result), repaint = std::move(repaint)]() mutable {
                auto decoded = camera::decode_qr_image(path);
                QrImageResult text = decoded ? QrImageResult(std::move(*decoded))
                                             : QrImageResult(std::unexpect, errors::to_string(decoded.error()));
                // Repaint comes after the send so that the frame it asks for can find the result.
                // If the send fails there is nothing to show and no frame is requested.
                if (result.try_send(std::move(text))) repaint();
            });
    };
    return sources;
}

}  // namespace korvane::mesh_vpn::ui::home_pairing
