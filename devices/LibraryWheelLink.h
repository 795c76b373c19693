// The wheel link over libTevraFilter, for wheels on this machine's USB bus.
#pragma once

#include "devices/WheelLink.h"

class LibraryWheelLink : public WheelLink {
  public:
    int countWheels(int* count) override;
    int describeWheel(int index, WheelInfo* info) override;
    int open(int id) override;
    void close(int id) override;
    int slotCount(int id, int* slots) override;
    int position(int id, int* slot) override;
    int move(int id, int slot) override;
    int calibrate(int id) override;
};
