// The display around the image: histogram and cuts, saturation, zoom and pan, the pixel
// read-out against the saved file, and the sensor position of a pixel.
#include <QLabel>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include <cstdlib>

#include "AppFixture.h"
#include "app/DisplayPanel.h"
#include "app/HistogramView.h"
#include "app/ImageView.h"
#include "app/RawFrame.h"
#include "devices/Kolvi.h"
#include "fits/FITSRead.h"

namespace {

// Adds two helpers to the application fixture that reach widgets by their object names; every
// ImageDisplay test calls startUp before using them.
class ImageDisplay : public AppFixture {
  protected:
    // Types both cuts and presses Return.
    void typeCuts(int low, int high) {
        find<QLineEdit>("edit_cutlow")->setText(QString::number(low));
        find<QLineEdit>("edit_cuthigh")->setText(QString::number(high));
        // Return is signalled on the high field alone, after both texts are in place, so the pair
        // is taken at once; the tests then read the result from edit_scale as "low high".
        emit find<QLineEdit>("edit_cuthigh")->returnPressed();
    }
    QLabel* label(const char* name) const { return find<QLabel>(name); }
};

// The two numbers of the cuts field.
std::pair<int, int> cutsOf(const QString& text) {
    // Splitting on one space turns "100 30000" into {100, 30000}; a missing part reads as an empty
    // string and so as 0, so text without a space gives (n, 0) rather than failing.
    const QStringList parts = text.split(' ');
    return {parts.value(0).toInt(), parts.value(1).toInt()};
}

}  // namespace

TEST_F(ImageDisplay, TypedCutsHoldForEveryFrameUntilAutoIsChosen) {
    startUp();
    // The automatic cuts of the first exposure are kept to compare against once automatic cuts are
    // chosen again; both entry fields must mirror them.
    const auto automatic = cutsOf(text("edit_scale"));
    ASSERT_LT(automatic.first, automatic.second);
    EXPECT_EQ(text("edit_cutlow").toInt(), automatic.first);
    EXPECT_EQ(text("edit_cuthigh").toInt(), automatic.second);

    // Typing cuts restretches the frame already on screen and unchecks the automatic button, so
    // manual mode starts without a new exposure.
    typeCuts(100, 30000);
    EXPECT_EQ(text("edit_scale"), "100 30000") << "the frame on screen is stretched again";
    EXPECT_FALSE(find<QPushButton>("but_autocuts")->isChecked());
    expose();
    EXPECT_EQ(text("edit_scale"), "100 30000") << "manual cuts hold for the next exposure";
    // The histogram's markers take the typed values too, not only the text field.
    HistogramView* histogram = app->displayPanel()->histogram();
    EXPECT_EQ(histogram->cuts().min, 100);
    EXPECT_EQ(histogram->cuts().max, 30000);

    find<QPushButton>("but_autocuts")->click();
    EXPECT_TRUE(find<QPushButton>("but_autocuts")->isChecked());
    // Back on automatic cuts, a new exposure computes its own pair from a different frame, so it
    // is only compared within 200 and 2000 counts of the first pair.
    expose();
    const auto again = cutsOf(text("edit_scale"));
    EXPECT_NEAR(again.first, automatic.first, 200);
    EXPECT_NEAR(again.second, automatic.second, 2000);

    // Low above high is rejected as a whole: edit_scale still shows the pair from the last
    // exposure.
    typeCuts(500, 400);  // not a pair of cuts: refused, the old ones stay
    EXPECT_EQ(cutsOf(text("edit_scale")), again);
}

TEST_F(ImageDisplay, DraggingAMarkerChoosesManualCuts) {
    startUp();
    typeCuts(1000, 3000);
    HistogramView* histogram = app->displayPanel()->histogram();
    // The histogram needs a fixed width for positionOf and valueAt to map values to screen x; y 40
    // is the middle of its 80-pixel height.
    histogram->resize(300, 80);
    const StretchCuts before = histogram->cuts();
    // Pressing exactly at the low marker (value 1000 here) grabs that marker rather than the high
    // one at 3000.
    const QPoint low(int(std::lround(histogram->positionOf(before.min))), 40);
    const int target = 500;
    const QPoint to(int(std::lround(histogram->positionOf(unsigned(target)))), 40);
    QTest::mousePress(histogram, Qt::LeftButton, {}, low);
    QTest::mouseMove(histogram, to);
    QTest::mouseRelease(histogram, Qt::LeftButton, {}, to);
    const auto [min, max] = cutsOf(text("edit_scale"));
    // Within what one screen pixel of the histogram stands for.
    EXPECT_NEAR(min, target, histogram->valueAt(101) - histogram->valueAt(99));
    // Only the dragged marker moves; the high cut keeps its typed value.
    EXPECT_EQ(max, before.max);
    expose();
    // The dragged value holds for the next exposure, so the drag left manual cuts in force.
    EXPECT_EQ(cutsOf(text("edit_scale")).first, min);
}

TEST_F(ImageDisplay, HistogramCoversTheConvertersRange) {
    startUp();
    const FrameLevels& levels = app->displayPanel()->histogram()->levels();
    // The default camera fills the full 16-bit range.
    EXPECT_EQ(levels.top, 65535U);
    ASSERT_FALSE(levels.histogram.empty());
    // One bin per value after shifting by binShift, plus one for the top value: with a shift of 4,
    // 65535 >> 4 is 4095, giving 4096 bins.
    EXPECT_EQ(size_t(levels.top >> levels.binShift) + 1, levels.histogram.size());
    uint64_t counted = 0;
    for (const uint32_t c : levels.histogram) counted += c;
    // At least a sixteenth of the 320 × 240 frame, 4800 pixels, must have been counted into the
    // bins.
    EXPECT_GT(counted, 320U * 240U / 16);
}

class HighGain : public ImageDisplay {
    // Same frame size as the default but a 12-bit converter, so the top level falls at 4095.
    const char* camera() const override { return "camera width=320 height=240 bits=12"; }
};

TEST_F(HighGain, SaturatedPixelsAreCountedAndMarked) {
    startUp();
    // High gain and a one-second exposure drive bright pixels to the converter's top so some are
    // sure to saturate.
    setField("edit_gain", "600");
    setField("edit_exptime", "1");
    expose();
    const QString shown = label("label_saturated")->text();
    ASSERT_TRUE(shown.startsWith("Saturated: ")) << shown.toStdString();
    // "Saturated: " is 11 characters, so the count starts at index 11.
    const int saturated = shown.mid(11).toInt();
    EXPECT_GT(saturated, 0);
    EXPECT_EQ(app->displayPanel()->histogram()->levels().top, 4095U) << "12-bit converter";

    find<QCheckBox>("chk_overlay")->click();
    // The overlay paints exactly the counted pixels red.
    const QImage overlay = find<ImageView>("view_image")->overlay();
    ASSERT_EQ(overlay.size(), QSize(320, 240));
    int red = 0;
    // A pixel counts as marked whenever its alpha is non-zero, whatever its colour, so unmarked
    // pixels must stay fully transparent for the count to match.
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) red += qAlpha(overlay.pixel(x, y)) != 0 ? 1 : 0;
    EXPECT_EQ(red, saturated);
    // Turning the overlay off drops the image entirely rather than leaving a transparent one.
    find<QCheckBox>("chk_overlay")->click();
    EXPECT_TRUE(find<ImageView>("view_image")->overlay().isNull());
}

TEST_F(ImageDisplay, PixelReadOutShowsTheSavedFilesValueAndTheSensorPosition) {
    startUp();
    // Saving is switched on so the exposure is written as qv0001.fits and the on-screen value can
    // be checked against the file.
    find<QCheckBox>("chk_fits")->click();
    expose();
    int w = 0;
    int h = 0;
    // The buffer from fits_load16 is released by the caller with free, done below once the
    // expected text is built.
    uint16_t* pixels = fits_load16((data + "/qv0001.fits").c_str(), &w, &h, 0);
    ASSERT_NE(pixels, nullptr);
    ImageView* view = find<ImageView>("view_image");
    view->resize(640, 480);
    // At zoom 1 one screen pixel is one image pixel, so the widget point is the image rectangle's
    // corner plus the pixel's offset.
    view->zoomTo(1.0);
    // The brightest pixel: a star.
    int brightest = 0;
    // Comparing from index 1 against index 0 keeps the first of equal maxima; index i is the pixel
    // (i % w, i / w).
    for (int i = 1; i < w * h; ++i)
        if (pixels[i] > pixels[brightest]) brightest = i;
    const QPoint pixel(brightest % w, brightest / w);
    const QRectF shown = view->imageRect();
    const QPoint at = shown.topLeft().toPoint() + pixel;
    // A move with no button pressed is a hover, not a drag, and it is the hover that updates the
    // read-out.
    QMouseEvent move(QEvent::MouseMove, at, view->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(view, &move);
    // The position shown is the image pixel plus the camera's window origin; the fields are
    // separated by two spaces each.
    const QString expected = QStringLiteral("x %1  y %2  value %3")
                                 .arg(app->camera()->startX() + pixel.x())
                                 .arg(app->camera()->startY() + pixel.y())
                                 .arg(pixels[brightest]);
    free(pixels);
    EXPECT_EQ(label("label_pixel")->text(), expected);
}

TEST(RawFrame, SensorPointUndoesBinningWindowAndMirroring) {
    struct Case {
        const char* name;
        int bin, startX, startY;
        bool flipX, flipY;
        int x, y;  // image pixel
        int sensorX, sensorY;
    };
    // Each case fits sensor = (start + mirrored pixel) × bin, a mirrored x being 8 − 1 − x and y 4
    // − 1 − y: "binned 2" gives (10 + 3) × 2 = 26 and (5 + 2) × 2 = 14; "mirrored both, binned"
    // turns (7, 3) into (0, 0), then (1 + 0) × 2 = 2 on each axis.
    const Case cases[] = {
        {"plain", 1, 0, 0, false, false, 3, 2, 3, 2},
        {"sub-window", 1, 100, 50, false, false, 3, 2, 103, 52},
        {"binned 2", 2, 10, 5, false, false, 3, 2, 26, 14},
        {"mirrored left-right", 1, 0, 0, true, false, 0, 0, 7, 0},
        {"mirrored both, binned", 2, 1, 1, true, true, 7, 3, 2, 2},
    };
    // One 8 × 4 buffer of zero samples serves every case since only the geometry differs;
    // frame.bytes counts two bytes per 16-bit sample, 64 in all.
    std::vector<uint16_t> samples(8 * 4, 0);
    for (const Case& c : cases) {
        Frame frame;
        frame.data = reinterpret_cast<uint8_t*>(samples.data());
        frame.w = 8;
        frame.h = 4;
        frame.bpp = 16;
        frame.bytes = samples.size() * 2;
        frame.bin = c.bin;
        frame.startX = c.startX;
        frame.startY = c.startY;
        frame.flipX = c.flipX;
        frame.flipY = c.flipY;
        const auto raw = RawFrame::copyOf(frame, nullptr);
        const RawFrame::SensorPoint p = raw->sensorPoint(c.x, c.y);
        EXPECT_EQ(p.x, c.sensorX) << c.name;
        EXPECT_EQ(p.y, c.sensorY) << c.name;
    }
}

namespace {

// A 200 x 100 image with one bright pixel at (50, 40), in a 400 x 300 view.
class Zoom : public testing::Test {
  protected:
    // The view is sized before the image is set; the tests expect the fitted placement for 400 ×
    // 300 right after SetUp.
    void SetUp() override {
        QImage image(200, 100, QImage::Format_Grayscale8);
        image.fill(0);
        image.setPixel(50, 40, qRgb(255, 255, 255));
        view.resize(400, 300);
        view.setImage(image);
    }
    ImageView view;
};

}  // namespace

TEST_F(Zoom, FitsByDefaultAndNeverEnlargesThere) {
    EXPECT_TRUE(view.fitted());
    EXPECT_DOUBLE_EQ(view.zoom(), 1.0);
    // Fitting alone would allow 2× (400 / 200 = 2 against 300 / 100 = 3, the smaller wins), yet
    // zoom stays 1, and the image is centred at ((400 − 200) / 2, (300 − 100) / 2) = (100, 100).
    EXPECT_EQ(view.imageRect(), QRectF(100, 100, 200, 100));
}

TEST_F(Zoom, KeysStepThroughTheZoomsAndBackToFit) {
    struct Step {
        Qt::Key key;
        double zoom;
        bool fitted;
    };
    // Plus doubles and Minus halves; 0 returns to fit (zoom 1 here, as fitting never enlarges) and
    // 1 sets 1:1 without the fitted flag, after which Minus may go below 1.
    const Step steps[] = {{Qt::Key_Plus, 2.0, false},  {Qt::Key_Plus, 4.0, false},
                          {Qt::Key_Minus, 2.0, false}, {Qt::Key_0, 1.0, true},
                          {Qt::Key_1, 1.0, false},     {Qt::Key_Minus, 0.5, false}};
    for (const Step& s : steps) {
        QTest::keyClick(&view, s.key);
        EXPECT_DOUBLE_EQ(view.zoom(), s.zoom) << s.key;
        EXPECT_EQ(view.fitted(), s.fitted) << s.key;
    }
}

TEST_F(Zoom, WheelZoomsAroundThePointer) {
    const QPointF pointer(130, 120);
    const QPointF under = view.toImage(pointer);
    // An angle delta of 240 is two standard 120-unit wheel notches upward.
    QWheelEvent wheel(pointer, view.mapToGlobal(pointer), {}, QPoint(0, 240), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&view, &wheel);
    EXPECT_GT(view.zoom(), 1.0);
    // The image point under the pointer stays under it to within 1e-9, so the zoom is anchored at
    // the pointer, not at the view's centre.
    EXPECT_NEAR(view.toImage(pointer).x(), under.x(), 1e-9);
    EXPECT_NEAR(view.toImage(pointer).y(), under.y(), 1e-9);
}

TEST_F(Zoom, DraggingPansByTheDistanceDragged) {
    // At 2:1 a drag of (−40, −20) screen pixels is (−20, −10) image pixels; the image follows the
    // pointer, so the point under (200, 150) is then 20 and 10 image pixels further right and
    // down.
    view.zoomTo(2.0);
    const QPointF before = view.toImage(QPointF(200, 150));
    QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(200, 150));
    QTest::mouseMove(&view, QPoint(160, 130));
    QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(160, 130));
    const QPointF after = view.toImage(QPointF(200, 150));
    EXPECT_NEAR(after.x() - before.x(), 20.0, 1e-9);  // 40 screen pixels at 2:1
    EXPECT_NEAR(after.y() - before.y(), 10.0, 1e-9);
}

TEST_F(Zoom, PixelsStaySharpAboveOneToOne) {
    // Anchoring the zoom at the bright pixel's screen position keeps that pixel on screen at 4:1.
    view.zoomTo(4.0, view.imageRect().topLeft() + QPointF(50, 40));
    QImage shot(view.size(), QImage::Format_RGB32);
    view.render(&shot);
    const QRectF shown = view.imageRect();
    // At 4:1 the pixel's block starts 4 × (50, 40) = (200, 160) from the image's corner.
    const QPointF corner = shown.topLeft() + QPointF(50, 40) * 4.0;
    int bright = 0;
    int grey = 0;
    // The 8 × 8 window from −2 to +5 holds the whole 4 × 4 block with two black pixels around it
    // on each side, where any smoothing would show as grey.
    for (int dy = -2; dy < 6; ++dy)
        for (int dx = -2; dx < 6; ++dx) {
            const int v = qGray(shot.pixel(int(corner.x()) + dx, int(corner.y()) + dy));
            bright += v == 255 ? 1 : 0;
            grey += v != 0 && v != 255 ? 1 : 0;
        }
    EXPECT_EQ(bright, 16) << "one image pixel is a 4 x 4 block";
    EXPECT_EQ(grey, 0) << "no smoothing at its edges";
}
