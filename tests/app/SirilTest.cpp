// Our files as a stacking program reads them: Siril, run headless from a script, calibrates
// lights with darks saved as the Dark frame type, registers and stacks them, reads a SER
// recording, and debayers a colour camera's raw FITS.
#include <QComboBox>
#include <QLabel>
#include <QProcess>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "AppFixture.h"
#include "fits/FITSRead.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSirilMs = 60000;

class Siril : public AppFixture {
  protected:
    // Runs `script` with Siril in `folder`; true when the script succeeded. `log` gets what
    // Siril printed.
    bool runSiril(const std::string& folder, const std::string& script, std::string* log) {
        const std::string program = ASTRELLE_SIRIL;
        if (program.empty()) {
            ADD_FAILURE() << "siril-cli not found (Debian package siril)";
            return false;
        }
        const std::string path = folder + "/check.ssf";
        std::ofstream(path) << "requires 1.0.0\n" << script;
        QProcess siril;
        // Siril keeps its settings in the home folder: the test's own.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", QString::fromStdString(env.root() + "/siril-home"));
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString(env.root() + "/siril-home"));
        siril.setProcessEnvironment(environment);
        siril.setProcessChannelMode(QProcess::MergedChannels);
        siril.start(QString::fromStdString(program),
                    {"-d", QString::fromStdString(folder), "-s", QString::fromStdString(path)});
        const bool finished = siril.waitForFinished(kSirilMs);
        *log = siril.readAll().toStdString();
        return finished && siril.exitCode() == 0 &&
               log->find("Script execution failed") == std::string::npos;
    }

    // A folder of its own for the given saved files, as a user sorts them for Siril.
    std::string sort(const std::string& name, const std::vector<std::string>& files) const {
        const std::string folder = env.root() + "/" + name;
        fs::create_directories(folder);
        for (const std::string& file : files) fs::copy_file(data + "/" + file, folder + "/" + file);
        return folder;
    }

    void setFrameType(const char* type) {
        auto* chooser = find<QComboBox>("pop_frametype");
        chooser->setCurrentIndex(chooser->findText(type));
        ASSERT_EQ(chooser->currentText(), type);
    }
};

// Lines of Siril's log that warn or complain; none are expected from our files.
std::string complaints(const std::string& log) {
    static const std::regex kComplaint("warning|missing|keyword|unknown", std::regex::icase);
    std::string found;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // A fresh home has no Siril settings yet; that is Siril's own business.
        if (line.find("initfile") != std::string::npos) continue;
        if (std::regex_search(line, kComplaint)) found += line + "\n";
    }
    return found;
}

// The value text of card `key` in a FITS header, empty when there is none.
std::string card(const std::string& path, const std::string& key) {
    const std::string header = slurp(path).substr(0, 2880 * 4);
    for (size_t at = 0; at + 80 <= header.size(); at += 80) {
        const std::string text = header.substr(at, 80);
        if (text.compare(0, 8, (key + "        ").substr(0, 8)) != 0) continue;
        std::string value = text.substr(10, 20);
        value.erase(0, value.find_first_not_of(" '"));
        value.erase(value.find_last_not_of(" '") + 1);
        return value;
    }
    return std::string();
}

struct Plane {
    double mean = 0;
    int max = 0;
    int w = 0;
    int h = 0;
};

Plane planeOf(const std::string& path) {
    Plane plane;
    int32_t* pixels = fits_load32(path.c_str(), &plane.w, &plane.h, 0);
    if (pixels == nullptr) return plane;
    double sum = 0;
    for (int i = 0; i < plane.w * plane.h; ++i) {
        sum += pixels[i];
        plane.max = std::max(plane.max, pixels[i]);
    }
    plane.mean = sum / (double(plane.w) * plane.h);
    free(pixels);
    return plane;
}

// A rich star field, small enough to take a few seconds; first the darks, with the
// telescope capped.
constexpr const char* kField = "camera width=320 height=240 stars=10000";
class SirilDarksThenLights : public Siril {
    const char* camera() const override {
        return "camera width=320 height=240 stars=10000 covered=1";
    }
};

}  // namespace

TEST_F(SirilDarksThenLights, CalibratesRegistersAndStacksLightsWithOurDarks) {
    startUp();
    // Long and bright enough for Siril to find the stars it registers on.
    setField("edit_gain", "150");
    setField("edit_exptime", "0.5");
    find<QCheckBox>("chk_fits")->click();
    setFrameType("Dark");
    expose();
    expose();
    // The cap taken off: the night sky on the same sensor.
    waitIdle();
    app->terminate();
    ASSERT_TRUE(waitFor([this] { return quits > 0; }, kWait));
    setenv("KOLVI_SIM", kField, 1);
    launch();
    startUp();
    setField("edit_gain", "150");
    setField("edit_exptime", "0.5");
    if (!find<QCheckBox>("chk_fits")->isChecked()) find<QCheckBox>("chk_fits")->click();
    setFrameType("Light");
    expose();
    expose();
    expose();
    ASSERT_EQ(card(data + "/qv0001.fits", "IMAGETYP"), "Dark Frame");
    ASSERT_EQ(card(data + "/qv0005.fits", "IMAGETYP"), "Light Frame");
    const Plane dark = planeOf(data + "/qv0001.fits");
    const Plane light = planeOf(data + "/qv0003.fits");
    ASSERT_GT(light.mean, dark.mean + 10) << "sky in the lights, none in the darks";

    sort("darks", {"qv0001.fits", "qv0002.fits"});
    sort("lights", {"qv0003.fits", "qv0004.fits", "qv0005.fits"});
    const std::string night = env.root();
    std::string log;
    ASSERT_TRUE(runSiril(night,
                         "cd darks\n"
                         "convert dark -out=../process\n"
                         "cd ../process\n"
                         "stack dark med -nonorm\n"
                         "cd ../lights\n"
                         "convert light -out=../process\n"
                         "cd ../process\n"
                         "preprocess light -dark=dark_stacked\n"
                         "register pp_light\n"
                         "stack r_pp_light rej 3 3 -norm=addscale -out=../stacked\n",
                         &log))
        << log;
    EXPECT_EQ(complaints(log), "") << log;
    const std::string stacked = night + "/stacked.fit";
    ASSERT_TRUE(fs::exists(stacked)) << log;
    EXPECT_EQ(card(stacked, "STACKCNT"), "3") << "every light registered and stacked\n" << log;
    EXPECT_EQ(card(stacked, "NAXIS1"), "320");
    EXPECT_EQ(card(stacked, "NAXIS2"), "240");
}

TEST_F(Siril, ReadsARecordingWithItsFramesAndSize) {
    startUp();
    setField("edit_exptime", "0.005");
    QPushButton* record = find<QPushButton>("but_record");
    find<QPushButton>("but_video")->click();
    ASSERT_TRUE(waitFor([record] { return record->isEnabled(); }, kWait));
    record->click();
    auto* status = find<QLabel>("label_recording");
    ASSERT_TRUE(waitFor([status] { return status->text().contains(" frames"); }, kWait));
    waitFor([] { return false; }, 300);
    find<QPushButton>("but_video")->click();
    ASSERT_TRUE(waitFor([this] { return !app->running(); }, kWait));
    ASSERT_TRUE(waitFor([status] { return status->text().startsWith("Recorded "); }, kWait));
    std::smatch shown;
    const std::string text = status->text().toStdString();
    ASSERT_TRUE(std::regex_search(text, shown, std::regex(": (\\d+) frames"))) << text;

    std::string ser;
    for (const auto& entry : fs::directory_iterator(data))
        if (entry.path().extension() == ".ser") ser = entry.path().stem();
    ASSERT_FALSE(ser.empty());
    std::string log;
    // Siril names a SER sequence by its file name without the extension.
    ASSERT_TRUE(runSiril(data, "stack " + ser + " sum -out=summed\n", &log)) << log;
    EXPECT_EQ(complaints(log), "") << log;
    const std::string summed = data + "/summed.fit";
    ASSERT_TRUE(fs::exists(summed)) << log;
    EXPECT_EQ(card(summed, "STACKCNT"), shown[1].str()) << "the frames the status bar showed";
    EXPECT_EQ(card(summed, "NAXIS1"), "320");
    EXPECT_EQ(card(summed, "NAXIS2"), "240");
}

namespace {

class SirilColourCamera : public Siril {
    const char* camera() const override { return "camera width=320 height=240 color=1"; }
};

}  // namespace

TEST_F(SirilColourCamera, DebayersOurRawFitsIntoAColourImage) {
    startUp();
    setField("edit_gain", "300");
    setField("edit_exptime", "0.5");
    find<QCheckBox>("chk_fits")->click();
    expose();
    const std::string folder = sort("raw", {"qv0001.fits"});
    std::string log;
    ASSERT_TRUE(runSiril(folder,
                         "convert colour -debayer -out=../debayered\n"
                         "cd ../debayered\n"
                         "load colour_00001\n"
                         "split red green blue\n",
                         &log))
        << log;
    EXPECT_EQ(complaints(log), "") << log;
    const std::string out = env.root() + "/debayered/";
    const Plane red = planeOf(out + "red.fit");
    const Plane green = planeOf(out + "green.fit");
    const Plane blue = planeOf(out + "blue.fit");
    ASSERT_EQ(green.w, 320) << log;
    ASSERT_EQ(green.h, 240);
    // The simulated sky glows like a city, redder than blue: Siril found the colours where
    // the file's cards put them.
    EXPECT_GT(red.mean, blue.mean * 1.2) << red.mean << " " << blue.mean;
    // Stars: points well above the sky.
    EXPECT_GT(green.max, green.mean * 3) << green.max << " " << green.mean;
}
