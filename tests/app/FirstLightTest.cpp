// The controller with the simulated camera: start-up, single exposures saved as FITS
// files, video, and the failures a user would meet.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "AppFixture.h"
#include "app/AppDelegate.h"
#include "devices/Kolvi.h"
#include "fits/FITSRead.h"
#include "support/Logger.h"
#include "support/Notice.h"
#include "support/Ypref.h"

namespace fs = std::filesystem;

namespace {

// The base fixture unchanged, with its default camera.
class FirstLight : public AppFixture {};

}  // namespace

TEST_F(FirstLight, StartUpAppliesStoredCameraSettingsAndTakesAFirstExposure) {
    // The gain is stored before start-up, so reading 120 back shows stored settings reach the
    // camera; the other fields are checked against fixed expected values.
    YprefPutInt("kel_gain", 120, false);
    startUp();
    EXPECT_EQ(text("edit_setpoint"), "-5");
    EXPECT_EQ(text("edit_wbred"), "52");
    EXPECT_EQ(text("edit_wblue"), "95");
    EXPECT_EQ(text("edit_exptime"), "0.125");
    EXPECT_EQ(text("edit_offset"), "10");
    EXPECT_EQ(app->camera()->gain(), 120);
    EXPECT_FLOAT_EQ(app->camera()->exptime(), 0.125F);
    EXPECT_FALSE(app->configWindowWidget()->isVisible());
    EXPECT_TRUE(app->mainWindow()->isVisible());
    // A space in the cuts field, "low high", shows a first exposure was displayed.
    EXPECT_TRUE(text("edit_scale").contains(' ')) << text("edit_scale").toStdString();
    EXPECT_EQ(quits, 0);
}

TEST_F(FirstLight, SavedExposuresAreNumberedFitsFilesWithTheObservationCards) {
    startUp();
    setField("edit_exptime", "0.01");
    find<QLineEdit>("edit_object")->setText("M 42");
    find<QLineEdit>("edit_comment")->setText("it's clear");
    find<QCheckBox>("chk_fits")->click();
    expose();
    expose();

    EXPECT_TRUE(fs::exists(data + "/qv0001.fits"));
    EXPECT_TRUE(fs::exists(data + "/qv0002.fits"));
    // qv.fits links to the newest file, and the next run number, 3, is both stored and shown.
    EXPECT_EQ(fs::read_symlink(data + "/qv.fits").filename(), "qv0002.fits");
    EXPECT_EQ(app->runNumber(), 3);
    EXPECT_EQ(YprefGetInt("kel_fileNumber", 0, false), 3);
    EXPECT_EQ(text("edit_run"), "3");

    const std::string header = slurp(data + "/qv0001.fits").substr(0, 2880);
    // Cards are matched with their exact padding; 'it''s clear' is a quote doubled inside a FITS
    // string, BZERO 32768 is the FITS offset for unsigned 16-bit samples kept as signed, and
    // WINDOW is one-based and inclusive.
    for (const char* card :
         {"EXPTIME =             0.010000         / [seconds]", "BINNING =                    1  ",
          "WINDOW  = '[1:320,1:240]'  ", "CCD-OFFS=                   10         / 0..100",
          "OBJECT  = 'M 42'  ", "COMMENT = 'it''s clear'  ", "BZERO   =       32768.00000000  "}) {
        EXPECT_NE(header.find(card), std::string::npos) << card << "\n" << header;
    }
    EXPECT_EQ(header.find("FILTER"), std::string::npos) << "no wheel, no FILTER card";

    int w = 0, h = 0;
    uint16_t* pixels = fits_load16((data + "/qv0001.fits").c_str(), &w, &h, 0);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    double sum = 0;
    for (int i = 0; i < w * h; ++i) sum += pixels[i];
    free(pixels);
    // A mean above 0 shows real samples were written.
    EXPECT_GT(sum / (w * h), 0.0) << "raw samples, not an empty frame";
}

TEST_F(FirstLight, RunNumberWrapsAfter9999) {
    // 9999 is stored and the preferences reloaded before a fresh launch, so the new application
    // starts there.
    YprefPutInt("kel_fileNumber", 9999, false);
    YprefReloadForTests();
    launch();
    startUp();
    find<QCheckBox>("chk_fits")->click();
    setField("edit_exptime", "0.01");
    expose();
    EXPECT_TRUE(fs::exists(data + "/qv9999.fits"));
    // After 9999 comes 1, not 10000, keeping names at four digits.
    EXPECT_EQ(app->runNumber(), 1);
}

TEST_F(FirstLight, FailedSaveKeepsRunNumberAndLink) {
    startUp();
    setField("edit_exptime", "0.01");
    find<QCheckBox>("chk_fits")->click();
    expose();
    ASSERT_EQ(app->runNumber(), 2);

    // Pointing the save path at a folder that does not exist makes the next save fail.
    app->setFitsPath(QString::fromStdString(env.root() + "/no-such-folder"));
    expose();
    // A failed save uses no number and leaves the link on the last file written.
    EXPECT_EQ(app->runNumber(), 2);
    EXPECT_EQ(fs::read_symlink(data + "/qv.fits").filename(), "qv0001.fits");
    app->logger()->sync();
    EXPECT_NE(slurp(app->logger()->logfile()).find("failed to open"), std::string::npos);
}

TEST_F(FirstLight, VideoShowsFramesAndItsStopButtonEndsIt) {
    startUp();
    setField("edit_exptime", "0.005");
    find<QPushButton>("but_video")->click();
    EXPECT_TRUE(app->running());
    // The loop checkbox is locked while video runs.
    EXPECT_FALSE(find<QCheckBox>("chk_loop")->isEnabled());
    EXPECT_TRUE(waitFor([this] { return text("edit_fps").endsWith(" fps"); }, kWait));

    find<QPushButton>("but_image")->click();  // disabled while the video runs
    EXPECT_TRUE(app->running());
    find<QPushButton>("but_video")->click();  // reads "Stop"
    EXPECT_TRUE(waitFor([this] { return !app->running(); }, kWait));
    EXPECT_TRUE(find<QCheckBox>("chk_loop")->isEnabled());
    // The fps field is emptied when video ends.
    EXPECT_EQ(text("edit_fps"), "");
}

TEST_F(FirstLight, SecondPressBeforeTheThreadStartsDoesNotStartASecondRun) {
    startUp();
    // A 0.3 s exposure leaves time for the second click to land before the run has started.
    setField("edit_exptime", "0.3");
    QPushButton* button = find<QPushButton>("but_image");
    button->click();
    button->click();  // stops the first run instead of starting another
    // A stop request is then pending, and once idle nothing is running.
    EXPECT_TRUE(app->stop());
    waitIdle();
    EXPECT_FALSE(app->running());
}

TEST_F(FirstLight, QuitDuringVideoEndsTheLoopAndThenQuits) {
    startUp();
    setField("edit_exptime", "0.005");
    find<QPushButton>("but_video")->click();
    ASSERT_TRUE(waitFor([this] { return text("edit_fps").endsWith(" fps"); }, kWait));
    app->terminate();
    // Quit comes exactly once, after the video loop has ended.
    EXPECT_TRUE(waitFor([this] { return quits == 1; }, kWait));
    EXPECT_FALSE(app->running());
}

class NoCamera : public FirstLight {
    // "none" means no camera is present.
    const char* camera() const override { return "none"; }
};

TEST_F(NoCamera, StartUpTellsTheUserClearsAutostartAndQuits) {
    YprefPutInt("kel_autostart", 1, false);
    // startUp is not called; the start-up button is pressed directly with autostart just set on.
    find<QPushButton>("but_startup")->click();
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(app->camera(), nullptr);
    // Reading 0 against a default of 1 shows autostart was stored as off.
    EXPECT_EQ(YprefGetInt("kel_autostart", 1, false), 0);
    // The application is destroyed here, within the test.
    app.reset();
}

class ColourCamera : public FirstLight {
    const char* camera() const override { return "camera width=320 height=240 color=1"; }
};

TEST_F(ColourCamera, SavedExposureIsItsRawMosaicInFitsAndAJpegOfTheShownImage) {
    startUp();
    // Bright enough for the sky to show in the 8 bits a colour pixel has.
    setField("edit_gain", "500");
    setField("edit_exptime", "0.5");
    find<QCheckBox>("chk_fits")->click();
    expose();
    // One exposure, one run number, two files.
    EXPECT_TRUE(fs::exists(data + "/qv0001.jpg"));
    EXPECT_TRUE(fs::exists(data + "/qv0001.fits"));
    EXPECT_FALSE(fs::exists(data + "/qv0002.jpg"));
    EXPECT_FALSE(fs::exists(data + "/qv0002.fits"));
    EXPECT_EQ(app->runNumber(), 2);
    // Colour frames are stretched with one pair of cuts, which the cuts field shows.
    const QStringList cuts = text("edit_scale").split(' ');
    ASSERT_EQ(cuts.size(), 2);
    EXPECT_LT(cuts[0].toInt(), cuts[1].toInt());

    const std::string header = slurp(data + "/qv0001.fits").substr(0, 2880);
    // An RGGB mosaic with no offsets and the full 320-pixel width.
    for (const char* card :
         {"BAYERPAT= 'RGGB'  ", "XBAYROFF=                    0  ",
          "YBAYROFF=                    0  ", "NAXIS1  =                  320  "})
        EXPECT_NE(header.find(card), std::string::npos) << card << "\n" << header;
    // The samples are the mosaic the cards name: the city-glow sky is redder than blue, so
    // the red-filter pixels (even row, even column) read more than the blue ones.
    int w = 0, h = 0;
    // The mosaic is read back as 32-bit samples.
    int32_t* raw = fits_load32((data + "/qv0001.fits").c_str(), &w, &h, 0);
    ASSERT_NE(raw, nullptr);
    ASSERT_EQ(w, 320);
    ASSERT_EQ(h, 240);
    double red = 0, blue = 0;
    // Each 2 × 2 RGGB cell has red at its even-even corner (x, y) and blue diagonally at (x + 1, y
    // + 1).
    for (int y = 0; y < h; y += 2)
        for (int x = 0; x < w; x += 2) {
            red += raw[y * w + x];
            blue += raw[(y + 1) * w + x + 1];
        }
    free(raw);
    EXPECT_GT(red, blue * 1.2);

    const QImage saved(QString::fromStdString(data + "/qv0001.jpg"));
    EXPECT_EQ(saved.size(), QSize(320, 240));
    // The sky, not a black frame: a grey background with stars brighter than it.
    double sum = 0;
    int brightest = 0;
    for (int y = 0; y < saved.height(); ++y)
        for (int x = 0; x < saved.width(); ++x) {
            const int grey = qGray(saved.pixel(x, y));
            sum += grey;
            brightest = std::max(brightest, grey);
        }
    // A mean grey above 20 of 255 and a brightest pixel more than 100 above it.
    const double mean = sum / (320.0 * 240.0);
    EXPECT_GT(mean, 20.0);
    EXPECT_GT(brightest, mean + 100);
}

class TwelveBitCamera : public FirstLight {
    const char* camera() const override { return "camera width=320 height=240 bits=12"; }
};

TEST_F(TwelveBitCamera, SamplesAreStoredUnshiftedWithZeroOffset) {
    startUp();
    // 12 is offered as item 1 of the video bits chooser.
    EXPECT_EQ(find<QComboBox>("pop_vbits")->itemText(1), "12");
    setField("edit_exptime", "0.01");
    find<QCheckBox>("chk_fits")->click();
    expose();
    const std::string header = slurp(data + "/qv0001.fits").substr(0, 2880);
    // Samples no larger than 4095 need no offset, so BZERO is 0.
    EXPECT_NE(header.find("BZERO   =           0.00000000"), std::string::npos) << header;
    int w = 0, h = 0;
    uint16_t* pixels = fits_load16((data + "/qv0001.fits").c_str(), &w, &h, 0);
    ASSERT_NE(pixels, nullptr);
    uint16_t top = 0;
    for (int i = 0; i < w * h; ++i) top = std::max(top, pixels[i]);
    free(pixels);
    // Shifted up by 4 bits the samples could reach 65520; unshifted they stay at or below 4095.
    EXPECT_LE(top, 4095) << "12-bit samples, not shifted into the top bits";
    EXPECT_GT(top, 0);
}
