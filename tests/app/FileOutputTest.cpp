// Saved exposures as a user finds them: never replacing an earlier file, the standard
// keywords of the frame, the frame type chooser.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "AppFixture.h"
#include "devices/Kolvi.h"
#include "fits/ObservationCards.h"
#include "support/Logger.h"
#include "support/Ypref.h"

namespace fs = std::filesystem;

namespace {

// saveOn starts the application, shortens the exposure and ticks the save box; the tick is a click
// and toggles, so it is done once per start.
class FileOutput : public AppFixture {
  protected:
    void saveOn() {
        startUp();
        setField("edit_exptime", "0.01");
        find<QCheckBox>("chk_fits")->click();
    }
    // The logger is synced first so lines still buffered are in the file when it is read.
    std::string log() const {
        app->logger()->sync();
        return slurp(app->logger()->logfile());
    }
};

// The value text of card `key` in the first header block, empty when there is none.
std::string cardValue(const std::string& header, const std::string& key) {
    // A header is a run of 80-byte cards; only whole cards are examined and the first whose
    // keyword matches wins.
    for (size_t at = 0; at + 80 <= header.size(); at += 80) {
        const std::string card = header.substr(at, 80);
        // The key is padded with spaces and cut to 8 characters, the keyword field's width, so
        // "OBJECT" matches "OBJECT  " but not a longer keyword starting with it.
        if (card.compare(0, 8, (key + "        ").substr(0, 8)) != 0) continue;
        // The value begins at column 10, after "= ".
        std::string value = card.substr(10);
        // A quoted string is returned without its quotes, up to the next quote.
        if (value[0] == '\'') return value.substr(1, value.find('\'', 1) - 1);
        // Other values lose the comment after '/' and their spaces: "             0.010000
        // / [seconds]" gives "0.010000".
        value = value.substr(0, value.find('/'));
        const size_t first = value.find_first_not_of(' ');
        const size_t last = value.find_last_not_of(' ');
        return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
    }
    return std::string();
}

}  // namespace

TEST_F(FileOutput, WrappedRunNumberLeavesEveryEarlierFileIntact) {
    saveOn();
    expose();
    expose();
    // Their bytes are kept to prove later saves never overwrite them.
    const std::map<std::string, std::string> before = {
        {"qv0001.fits", slurp(data + "/qv0001.fits")},
        {"qv0002.fits", slurp(data + "/qv0002.fits")}};
    ASSERT_EQ(app->runNumber(), 3);

    // The number starts again at 1 (typed in the preferences).
    find<QLineEdit>("edit_fitspath")->setText(QString::fromStdString(data));
    find<QLineEdit>("edit_run")->setText("1");
    // The last image is noted so the exposure taken by applying preferences can be seen to arrive.
    const auto shot = app->lastImage();
    app->action_pref(find<QPushButton>("but_apply"));
    // Applying the preferences takes (and saves) an exposure of its own.
    ASSERT_TRUE(waitFor([&] { return app->lastImage() != shot && !app->running(); }, kWait));
    expose();

    for (const auto& [name, bytes] : before) EXPECT_EQ(slurp(data + "/" + name), bytes) << name;
    // Every exposure since made a file of its own, from qv0003 on.
    const int last = app->runNumber() - 1;
    EXPECT_GE(last, 3);
    // Names are built as "qv000" + n, which covers the single-digit numbers these few exposures
    // reach.
    for (int n = 3; n <= last; ++n) {
        EXPECT_TRUE(fs::exists(data + "/qv000" + std::to_string(n) + ".fits")) << n;
    }
    // The qv.fits link follows the newest file.
    EXPECT_EQ(fs::read_symlink(data + "/qv.fits").filename(),
              "qv000" + std::to_string(last) + ".fits");
    // The log names both the file that was already there and the one written instead.
    EXPECT_NE(log().find("qv0001.fits exists: saved as qv0003.fits"), std::string::npos) << log();
}

class DamagedRunNumber : public FileOutput {
    void SetUp() override {
        // The damaged value is stored before the base SetUp so the application reads it at launch.
        YprefPutString("kel_fileNumber", "twelve", false);
        FileOutput::SetUp();
    }
};

TEST_F(DamagedRunNumber, NonNumericSettingStartsAtOne) {
    saveOn();
    expose();
    EXPECT_TRUE(fs::exists(data + "/qv0001.fits"));
    EXPECT_FALSE(fs::exists(data + "/qv0000.fits"));
    // A non-numeric setting starts at 1, never 0, and one save moves it to 2.
    EXPECT_EQ(app->runNumber(), 2);
}

TEST_F(FileOutput, StandardKeywordsDescribeTheExposure) {
    saveOn();
    auto* type = find<QComboBox>("pop_frametype");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->currentText(), "Light");
    // Changing the chooser stores its index at once; "Dark" is index 1.
    type->setCurrentText("Dark");
    EXPECT_EQ(YprefGetInt("kel_frameType", 0, false), 1) << "remembered";
    setField("edit_exptime", "0.5");
    // The header below holds "Nebuleuse ?": the accent is dropped to its letter and the star
    // replaced, as FITS headers are ASCII.
    find<QLineEdit>("edit_object")->setText(QString::fromUtf8("N\u00e9buleuse \u2605"));

    const auto pressed = std::chrono::system_clock::now();
    expose();
    const auto ended = std::chrono::system_clock::now();

    // The first 2880 bytes are one FITS header block of 36 cards.
    const std::string header = slurp(data + "/qv0001.fits").substr(0, 2880);
    EXPECT_EQ(cardValue(header, "IMAGETYP"), "Dark Frame");
    EXPECT_EQ(cardValue(header, "OBJECT"), "Nebuleuse ?");
    EXPECT_EQ(cardValue(header, "INSTRUME").empty(), false);
    EXPECT_EQ(cardValue(header, "ROWORDER"), "TOP-DOWN");
    EXPECT_EQ(cardValue(header, "XPIXSZ"), "") << "no pixel size set, no card";
    // The exposure start, not the time the file was written half a second later.
    const std::string start = cardValue(header, "DATE-OBS");
    // 23 characters is the form YYYY-MM-DDThh:mm:ss.sss.
    ASSERT_EQ(start.size(), 23U) << header;
    // Strings in this one form sort in time order; 1 ms of slack allows for rounding, and the
    // start must lie at least 400 ms before the 0.5 s exposure ended, which the file's writing
    // time would not.
    EXPECT_GE(start, isoMilliseconds(pressed - std::chrono::milliseconds(1)));
    EXPECT_LE(start, isoMilliseconds(ended - std::chrono::milliseconds(400)));
}

TEST_F(FileOutput, PixelSizeFromThePreferencesTimesTheBinning) {
    QLineEdit* size = find<QLineEdit>("edit_pixelsize");
    ASSERT_NE(size, nullptr);
    size->setText("2.9");
    // editingFinished is emitted by hand; it stores the text as typed.
    emit size->editingFinished();
    EXPECT_EQ(YprefGetString("kel_pixelSize", "", false), "2.9");
    saveOn();
    find<QComboBox>("pop_binning")->setCurrentIndex(1);
    // The binning action is called directly with the chooser, then the application is left to go
    // idle before exposing.
    app->action_binning(find<QComboBox>("pop_binning"));
    waitIdle();
    expose();
    const std::string header = slurp(data + "/qv0001.fits").substr(0, 2880);
    EXPECT_EQ(cardValue(header, "XBINNING"), cardValue(header, "BINNING"));
    const int bin = std::stoi(cardValue(header, "XBINNING"));
    // The card is the preference times the binning, 5.8 for a bin of 2.
    EXPECT_DOUBLE_EQ(std::stod(cardValue(header, "XPIXSZ")), 2.9 * bin);
}

TEST_F(FileOutput, RecordButtonWritesTheVideoToASerFile) {
    startUp();
    setField("edit_exptime", "0.005");
    QPushButton* record = find<QPushButton>("but_record");
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(record->isEnabled()) << "only while video runs";
    find<QPushButton>("but_video")->click();
    ASSERT_TRUE(waitFor([record] { return record->isEnabled(); }, kWait));
    record->click();
    EXPECT_EQ(record->text(), "Stop recording");
    auto* status = find<QLabel>("label_recording");
    ASSERT_TRUE(waitFor([status] { return status->text().contains(" frames"); }, kWait));
    ASSERT_TRUE(waitFor([this] { return text("edit_fps").endsWith(" fps"); }, kWait));
    // A plain 300 ms wait lets more frames go into the file.
    waitFor([] { return false; }, 300);
    find<QPushButton>("but_video")->click();  // ending the video ends the recording
    ASSERT_TRUE(waitFor([this] { return !app->running(); }, kWait));
    ASSERT_TRUE(waitFor([status] { return status->text().startsWith("Recorded "); }, kWait));

    std::string ser;
    for (const auto& entry : fs::directory_iterator(data))
        if (entry.path().extension() == ".ser") ser = entry.path();
    ASSERT_FALSE(ser.empty());
    const std::string bytes = slurp(ser);
    // 178 bytes is the SER header, so a longer file holds frame data.
    ASSERT_GT(bytes.size(), 178U);
    uint32_t frames = 0;
    // Bytes 41 down to 38 are shifted in most significant first, reading a little-endian 32-bit
    // frame count.
    for (int i = 3; i >= 0; --i) frames = (frames << 8) | uint8_t(bytes[38 + size_t(i)]);
    EXPECT_GT(frames, 0U);
    // The count the status bar shows is the one in the file.
    EXPECT_TRUE(status->text().contains(QString(": %1 frames").arg(frames)))
        << status->text().toStdString();
    // Header plus, per frame, one byte for each of 320 × 240 samples and eight more bytes, the SER
    // timestamp trailer.
    EXPECT_EQ(bytes.size(), 178U + size_t(frames) * (320 * 240 + 8));
    EXPECT_EQ(record->text(), "Record");
    EXPECT_FALSE(record->isEnabled());
}
