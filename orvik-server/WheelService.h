// The one filter wheel this server serves (the first the wheel library finds). The
// library wants its enumeration alone, so every call here goes one at a time.
#pragma once

#include <mutex>
#include <string>

namespace orviksrv {

class WheelService {
  public:
    WheelService() = default;
    ~WheelService();  // closes the wheel when it is open
    WheelService(const WheelService&) = delete;
    WheelService& operator=(const WheelService&) = delete;

    int count();  // wheels served: 1 when the library finds one, else 0
    int openWheel();
    int closeWheel();
    // Wheel id, slot count and a one-word name of at most 31 characters.
    int getProperty(int* id, int* slots, std::string* name);
    int getPosition(int* position);
    int setPosition(int slot);
    int calibrate();
    int getDirection(int* oneWay);

  private:
    std::mutex mutex_;
    int id_ = -1;  // library id of the served wheel, -1 before it was found
    bool open_ = false;

    bool findWheel();  // enumerates and takes the first wheel's id
};

}  // namespace orviksrv
