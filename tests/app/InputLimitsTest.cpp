// Values outside their limits are shown as what is used, with the limits in words.
#include <QLabel>

#include "AppFixture.h"
#include "app/InputLimits.h"
#include "devices/Kolvi.h"
#include "support/Ypref.h"

namespace {

// Table of cases: used is nullopt when the input is refused, and message is empty when the input
// is taken as typed. Exposure times of 0 or below are refused, while a small positive time is
// raised to the minimum. A run number above 9999 becomes 1, not 9999.
TEST(InputLimits, EachFieldClampsOrRefusesAndNamesItsLimits) {
    struct Case {
        InputLimits::Field field;
        const char* typed;
        std::optional<double> used;
        const char* message;  // empty: taken as typed
    };
    const Case cases[] = {
        {InputLimits::kExposure, "5000", 2000.0,
         "Exposure time 5000 s is above the limits (3.2e-05 to 2000 s): using 2000 s"},
        {InputLimits::kExposure, "0", std::nullopt,
         "Exposure time 0 s refused: it must be more than 0 (3.2e-05 to 2000 s)"},
        {InputLimits::kExposure, "-3", std::nullopt,
         "Exposure time -3 s refused: it must be more than 0 (3.2e-05 to 2000 s)"},
        {InputLimits::kExposure, "0.00001", 0.000032,
         "Exposure time 1e-05 s is below the limits (3.2e-05 to 2000 s): using 3.2e-05 s"},
        {InputLimits::kExposure, "2.5", 2.5, ""},
        {InputLimits::kGain, "700", 600.0, "Gain 700 is above the limits (0 to 600): using 600"},
        {InputLimits::kGain, "-4", 0.0, "Gain -4 is below the limits (0 to 600): using 0"},
        {InputLimits::kOffset, "150", 100.0,
         "Offset 150 is above the limits (0 to 100): using 100"},
        {InputLimits::kSetpoint, "-80", -50.0,
         "Set-point -80 °C is below the limits (-50 to 30 °C): using -50 °C"},
        {InputLimits::kWhiteBalance, "0", 1.0,
         "White balance 0 is below the limits (1 to 99): using 1"},
        {InputLimits::kLoopInterval, "-5", 0.0,
         "Loop interval -5 s is below the limits (0 to 86400 s): using 0 s"},
        {InputLimits::kRunNumber, "10000", 1.0,
         "Run number 10000 is above the limits (1 to 9999): using 1"},
        {InputLimits::kRunNumber, "0", std::nullopt,
         "Run number 0 refused: the limits are 1 to 9999"},
        {InputLimits::kGain, "lots", std::nullopt, "Gain: \"lots\" is not a number (0 to 600)"},
    };
    for (const Case& c : cases) {
        const InputLimits::Checked got = InputLimits::check(c.field, QString::fromUtf8(c.typed));
        // The optionals are compared exactly, so a clamped value must equal the limit, not just
        // come near it.
        EXPECT_EQ(got.value, c.used) << c.typed;
        EXPECT_EQ(got.message.toStdString(), c.message) << c.typed;
    }
}

// Three forms on a 1280x1080 sensor. "x1:x2 y1:y2" is 1-based and inclusive, so 101:740 becomes x
// 100, width 640. "x y w h" is 0-based. "WxH" is centred: (1280 - 640) / 2 = 320 and (1080 - 480)
// / 2 = 300. A window that is too wide is cut to the sensor; one that would run past the edge is
// moved in (900 becomes 640). told means a message was written.
TEST(InputLimits, SubWindowTakesThreeFormsAndSaysWhatItExpects) {
    struct Case {
        const char* typed;
        std::optional<InputLimits::Window> used;
        bool told;
    };
    const Case cases[] = {
        {"101:740 51:530", InputLimits::Window{100, 50, 640, 480}, false},
        {"100 50 640 480", InputLimits::Window{100, 50, 640, 480}, false},
        {"640x480", InputLimits::Window{320, 300, 640, 480}, false},  // centred on 1280x1080
        {"2000x480", InputLimits::Window{0, 300, 1280, 480}, true},
        {"900 0 640 480", InputLimits::Window{640, 0, 640, 480}, true},
        {"big", std::nullopt, true},
        {"0x480", std::nullopt, true},
    };
    for (const Case& c : cases) {
        QString message;
        const auto got = InputLimits::window(QString::fromUtf8(c.typed), 1280, 1080, &message);
        ASSERT_EQ(got.has_value(), c.used.has_value()) << c.typed;
        if (got) {
            EXPECT_EQ(got->x, c.used->x) << c.typed;
            EXPECT_EQ(got->y, c.used->y) << c.typed;
            EXPECT_EQ(got->w, c.used->w) << c.typed;
            EXPECT_EQ(got->h, c.used->h) << c.typed;
        }
        EXPECT_EQ(!message.isEmpty(), c.told) << c.typed << ": " << message.toStdString();
    }
    // For unreadable input, the message gives 640x480 as an example of the expected form.
    QString message;
    InputLimits::window("big", 1280, 1080, &message);
    EXPECT_TRUE(message.contains("640x480")) << message.toStdString();
}

// The application is started with a simulated colour camera of 1280x960.
class Limits : public AppFixture {
  protected:
    void SetUp() override {
        AppFixture::SetUp();
        startUp();
    }
    const char* camera() const override { return "camera width=1280 height=960 color=1"; }
    QString status() const { return find<QLabel>("label_status")->text(); }
};

TEST_F(Limits, FieldsShowTheValueUsedAndTheStatusBarTheLimits) {
    setField("edit_exptime", "5000");
    EXPECT_EQ(text("edit_exptime"), "2000");
    EXPECT_FLOAT_EQ(app->camera()->exptime(), 2000.0F);
    EXPECT_TRUE(status().contains("2000 s")) << status().toStdString();

    // 0.2 is set first so the refusal that follows can be seen to keep 0.2 rather than fall to the
    // 32 µs minimum.
    setField("edit_exptime", "0.2");
    setField("edit_exptime", "0");
    EXPECT_EQ(text("edit_exptime"), "0.2") << "refused: the field shows what is used";
    EXPECT_FLOAT_EQ(app->camera()->exptime(), 0.2F) << "not turned into 32 µs";
    EXPECT_TRUE(status().contains("refused")) << status().toStdString();

    setField("edit_wbred", "150");
    EXPECT_EQ(text("edit_wbred"), "99");
    // The clamped white balance is also what gets stored in the preferences.
    EXPECT_EQ(YprefGetInt("kel_whiteBalance_red", 0, false), 99);
    waitIdle();

    setField("edit_loop", "-2");
    EXPECT_EQ(text("edit_loop"), "0");
    // Text that is not a number leaves the field at its last value, 0.
    setField("edit_loop", "soon");
    EXPECT_EQ(text("edit_loop"), "0") << "not a number: the last value stays";
}

TEST_F(Limits, SubWindowBeyondTheSensorIsShownAsUsed) {
    find<QCheckBox>("chk_window")->setChecked(true);
    // On a 1280x960 sensor, 4000 wide is cut to 1280 and the 100 rows are centred: (960 - 100) / 2
    // = 430, shown 1-based as 431:530. The field and the stored preference both take the colon
    // form.
    setField("edit_window", "4000x100");
    EXPECT_EQ(text("edit_window"), "1:1280 431:530");
    EXPECT_EQ(YprefGetString("kel_window", "", false), "1:1280 431:530");
    EXPECT_TRUE(status().startsWith("Sub-window limited")) << status().toStdString();
    waitIdle();
    setField("edit_window", "wide");
    EXPECT_TRUE(status().contains("640x480")) << status().toStdString();
    waitIdle();
}

}  // namespace
