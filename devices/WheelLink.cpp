/*
 * Picks the link by whether a client is present: Orvik when it is non-null, libTevraFilter
 * otherwise.
 */
#include "devices/WheelLink.h"

#include "devices/LibraryWheelLink.h"
#include "devices/OrvikWheelLink.h"

std::unique_ptr<WheelLink> WheelLink::over(const std::shared_ptr<Orvik>& server) {
    if (server) return std::make_unique<OrvikWheelLink>(server);
    return std::make_unique<LibraryWheelLink>();
}
