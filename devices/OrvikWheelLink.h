// The wheel link over the remote device protocol: the one wheel behind orvik-server,
// through the client shared with the camera (a counted reference is kept). The protocol
// names no wheel: ids and indices are not sent.
#pragma once

#include <memory>

#include "devices/WheelLink.h"

class OrvikWheelLink : public WheelLink {
  public:
    explicit OrvikWheelLink(std::shared_ptr<Orvik> server);

    int countWheels(int* count) override;
    int describeWheel(int index, WheelInfo* info) override;
    int open(int id) override;
    void close(int id) override;
    int slotCount(int id, int* slots) override;
    int position(int id, int* slot) override;
    int move(int id, int slot) override;
    int calibrate(int id) override;

  private:
    std::shared_ptr<Orvik> server_;
};
