/*
 * Chooses the camera path: the remote link when a client is given, else the SDK link.
 */
#include "devices/CameraLink.h"

#include "devices/OrvikCameraLink.h"
#include "devices/SdkCameraLink.h"

std::unique_ptr<CameraLink> CameraLink::over(const std::shared_ptr<Orvik>& server) {
    if (server) return std::make_unique<OrvikCameraLink>(server);
    return std::make_unique<SdkCameraLink>();
}
