/*
 * Forwards each wheel call to the shared Orvik client and drops the ids and indices. A read takes
 * two steps: a request whose status is returned, then the client's stored value, which is copied
 * out only on success.
 */
#include "devices/OrvikWheelLink.h"

#include "remote/Orvik.h"
#include "remote/OrvikProtocol.h"

OrvikWheelLink::OrvikWheelLink(std::shared_ptr<Orvik> server) : server_(std::move(server)) {}

int OrvikWheelLink::countWheels(int* count) {
    // A status such as "server full" arrives where the count would: it is no count.
    return orvik::countOrStatus(server_->getNumTevra(), count);
}

int OrvikWheelLink::describeWheel(int /*index*/, WheelInfo* info) {
    // The wheel is opened just for this read and closed again whether or not the property read
    // worked. A refused open returns before any close.
    const int opened = server_->openTevra();
    if (opened != 0) return opened;
    const int rc = server_->getProperty();
    if (rc == 0) {
        info->ID = server_->tevra_id();
        info->slotNum = server_->numSlots();
        info->Name = server_->tevraName();
    }
    server_->closeTevra();
    return rc;
}

int OrvikWheelLink::open(int /*id*/) {
    return server_->openTevra();
}

void OrvikWheelLink::close(int /*id*/) {
    server_->closeTevra();
}

int OrvikWheelLink::slotCount(int /*id*/, int* slots) {
    const int rc = server_->getProperty();
    if (rc == 0) *slots = server_->numSlots();
    return rc;
}

int OrvikWheelLink::position(int /*id*/, int* slot) {
    const int rc = server_->getPosition();
    if (rc == 0) *slot = server_->position();
    return rc;
}

int OrvikWheelLink::move(int /*id*/, int slot) {
    return server_->setPosition(slot);
}

int OrvikWheelLink::calibrate(int /*id*/) {
    return server_->calibrate();
}
