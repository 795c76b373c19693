/*
 * Passes each wheel operation straight to the Tevra library and returns its status unchanged,
 * except that countWheels always reports 0 and describeWheel maps a failed id lookup to
 * TevraBadIndex.
 */
#include "devices/LibraryWheelLink.h"

#include "TevraFilter.h"

int LibraryWheelLink::countWheels(int* count) {
    *count = TevraGetNum();
    return 0;
}

int LibraryWheelLink::describeWheel(int index, WheelInfo* info) {
    // The wheel must be opened before its properties can be read, and it is closed again before
    // returning.
    int id = -1;
    if (TevraGetID(index, &id) != TevraOk) return TevraBadIndex;
    const int opened = TevraOpen(id);
    if (opened != TevraOk) return opened;
    TevraInfo raw{};
    TevraGetProperty(id, &raw);
    TevraClose(id);
    // Ends the name inside the array even when the library fills every byte.
    raw.Name[sizeof raw.Name - 1] = '\0';
    info->ID = raw.ID;
    info->Name = raw.Name;
    info->slotNum = raw.slotNum;
    return 0;
}

int LibraryWheelLink::open(int id) {
    return TevraOpen(id);
}

void LibraryWheelLink::close(int id) {
    TevraClose(id);
}

int LibraryWheelLink::slotCount(int id, int* slots) {
    TevraInfo raw{};
    const int rc = TevraGetProperty(id, &raw);
    // Leaves *slots untouched when the read fails.
    if (rc == TevraOk) *slots = raw.slotNum;
    return rc;
}

int LibraryWheelLink::position(int id, int* slot) {
    return TevraGetPosition(id, slot);
}

int LibraryWheelLink::move(int id, int slot) {
    return TevraSetPosition(id, slot);
}

int LibraryWheelLink::calibrate(int id) {
    return TevraCalibrate(id);
}
