// indi_tevra_wheel: a Tevra filter wheel as an INDI filter wheel, over libTevraFilter's C
// interface. The library's settle check re-sends a move that stopped off its slot; the
// driver polls the position until the wheel settles, and reports a move that failed or
// missed its slot as an Alert with a message, never as done.
//
// One driver instance drives one wheel: the one whose USB serial or path is given in
// TEVRA_WHEEL (the property or the environment variable of that name), else the first.
#pragma once

#include <libindi/indifilterwheel.h>

#include <chrono>
#include <string>
#include <vector>

class TevraWheel : public INDI::FilterWheel {
  public:
    // One wheel on the bus, in the library's enumeration order.
    struct Found {
        std::string path;
        std::string serial;
    };

    TevraWheel();
    ~TevraWheel() override;

    const char* getDefaultName() override;
    bool initProperties() override;
    bool updateProperties() override;
    void ISGetProperties(const char* dev) override;
    bool ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[],
                     int n) override;
    bool ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n) override;

  protected:
    bool Connect() override;
    bool Disconnect() override;
    int QueryFilter() override;
    bool SelectFilter(int slot) override;
    void TimerHit() override;
    bool saveConfigItems(FILE* fp) override;

  private:
    enum class Motion { Idle, Moving, Calibrating };

    int id_ = -1;  // library id of the open wheel, -1 when none
    int slots_ = 0;
    Motion motion_ = Motion::Idle;
    std::chrono::steady_clock::time_point motionStart_;

    IText SelectT[1]{};
    ITextVectorProperty SelectTP{};
    IText FoundT[1]{};
    ITextVectorProperty FoundTP{};
    ISwitch CalibrateS[1]{};
    ISwitchVectorProperty CalibrateSP{};

    static std::vector<Found> enumerate();
    void showFound(const std::vector<Found>& found);
    int pickWheel(const std::vector<Found>& found) const;
    void prepareNames();
    void poll();
    void finishMotion(int position);
    void failMotion(const std::string& message);
    void schedule();
};
