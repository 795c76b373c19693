/*
 * Builds the panel around the image view and keeps it in step with the last frame shown. Each
 * frame arrives through frameShown, which keeps a shared raw copy, refreshes the histogram, cut
 * fields, saturation count and overlay, and hands the frame to the focus aid. Cuts typed in or
 * chosen on the histogram pass through setCuts into the pipeline; when no run is busy, restretch
 * reprocesses the raw copy and emits restretched. The mirror flags record how the screen image is
 * flipped relative to the raw frame, and the pointer read-out, focus box and overlay all translate
 * through them.
 */
#include "app/DisplayPanel.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QVBoxLayout>

#include <cstdint>
#include <cstring>
#include <tuple>

#include "app/FocusAid.h"
#include "app/FocusGraph.h"
#include "app/HistogramView.h"
#include "app/ImageView.h"

namespace {
constexpr int kColourBpp = 24;
constexpr int kMonoBpp = 16;
// This is plain ARGB; qPremultiply is applied where each overlay pixel is written.
constexpr QRgb kSaturatedRed = 0xC0FF0000;  // red, a quarter see-through

QPushButton* smallButton(const QString& text, const QString& name, const QString& accessible) {
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    button->setAccessibleName(accessible);
    button->setAutoDefault(false);
    return button;
}

// With nothing measured, only the count shows; otherwise FWHM and HFR follow with two decimals, as
// in "Stars 5  FWHM 3.21  HFR 1.87".
QString figuresText(const FocusFigures& f) {
    if (f.measured == 0) return QStringLiteral("Stars %1").arg(f.stars);
    return QStringLiteral("Stars %1  FWHM %2  HFR %3")
        .arg(f.stars)
        .arg(f.fwhm, 0, 'f', 2)
        .arg(f.hfr, 0, 'f', 2);
}
}  // namespace

DisplayPanel::DisplayPanel(ImageView* view, QStatusBar* statusBar, QWidget* parent)
    : QWidget(parent), view_(view), aid_(new FocusAid(this)) {
    setObjectName(QStringLiteral("panel_display"));
    // This must come before the connections below, because it creates histogram_, which the last
    // connection uses.
    buildControls();
    pixel_ = new QLabel;
    pixel_->setObjectName(QStringLiteral("label_pixel"));
    pixel_->setAccessibleName(QStringLiteral("Pixel under the pointer"));
    statusBar->addPermanentWidget(pixel_);

    connect(view_, &ImageView::pointerMoved, this, [this](std::optional<QPoint> pixel) {
        // When the pointer leaves the image, the optional is empty and the label is cleared.
        pixel_->setText(pixel ? readout(*pixel) : QString());
    });
    connect(view_, &ImageView::boxChanged, this, [this](std::optional<QRect> box) {
        if (!box) {
            aid_->setArea(std::nullopt);
            focusBox_->clear();
            return;
        }
        // The box in the frame's own pixels, also when the image on screen is mirrored.
        QRect r = *box;
        // For a frame 100 wide, a screen box over columns 10..19 becomes left = 100 - 19 - 1 = 80,
        // which covers columns 80..89 of the frame.
        if (raw_ && mirroredX_) r.moveLeft(int(raw_->frame().w) - r.right() - 1);
        if (raw_ && mirroredY_) r.moveTop(int(raw_->frame().h) - r.bottom() - 1);
        aid_->setArea(FocusArea{r.x(), r.y(), r.width(), r.height()});
        // The frame on screen is measured at once, so the box figures appear without waiting for
        // the next frame, whether or not Measure stars is checked.
        if (raw_) aid_->submit(raw_, DisplayPipeline::topOf(raw_->frame()));
    });
    connect(
        aid_, &FocusAid::measured, this,
        [this](FocusFigures frame, std::optional<FocusFigures> box) { focusMeasured(frame, box); });
    connect(histogram_, &HistogramView::cutsChosen, this,
            [this](StretchCuts cuts) { setCuts(cuts); });
}

DisplayPanel::~DisplayPanel() = default;

void DisplayPanel::buildControls() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* levels = new QGroupBox(QStringLiteral("Histogram"));
    auto* levelsLayout = new QVBoxLayout(levels);
    histogram_ = new HistogramView;
    histogram_->setObjectName(QStringLiteral("view_histogram"));
    histogram_->setAccessibleName(QStringLiteral("Histogram"));
    levelsLayout->addWidget(histogram_);
    auto* cutsRow = new QHBoxLayout;
    auto_ = smallButton(QStringLiteral("Auto"), QStringLiteral("but_autocuts"),
                        QStringLiteral("Automatic cuts"));
    auto_->setCheckable(true);
    auto_->setChecked(true);
    low_ = new QLineEdit;
    high_ = new QLineEdit;
    // Each field accepts integers in 0..65535, and Return in either field reads both through
    // typedCuts.
    for (const auto& [field, name, accessible] : {std::tuple{low_, "edit_cutlow", "Low cut"},
                                                  std::tuple{high_, "edit_cuthigh", "High cut"}}) {
        field->setObjectName(QLatin1String(name));
        field->setAccessibleName(QLatin1String(accessible));
        field->setValidator(new QIntValidator(0, UINT16_MAX, field));
        connect(field, &QLineEdit::returnPressed, this, [this] { typedCuts(); });
        cutsRow->addWidget(field);
    }
    // The Auto button is inserted after the fields are placed, at index 0, so it sits leftmost in
    // the row.
    cutsRow->insertWidget(0, auto_);
    levelsLayout->addLayout(cutsRow);
    auto* saturationRow = new QHBoxLayout;
    saturated_ = new QLabel(QStringLiteral("Saturated: -"));
    saturated_->setObjectName(QStringLiteral("label_saturated"));
    saturated_->setAccessibleName(QStringLiteral("Saturated pixels"));
    overlay_ = new QCheckBox(QStringLiteral("Mark red"));
    overlay_->setObjectName(QStringLiteral("chk_overlay"));
    overlay_->setAccessibleName(QStringLiteral("Mark saturated pixels red"));
    saturationRow->addWidget(saturated_, 1);
    saturationRow->addWidget(overlay_);
    levelsLayout->addLayout(saturationRow);
    auto* zoomRow = new QHBoxLayout;
    struct Zoom {
        const char* text;
        const char* name;
        const char* accessible;
        double factor;  // 0: fit, -1: out
    };
    for (const Zoom& z :
         {Zoom{"Fit", "but_zoomfit", "Fit to window", 0.0},
          Zoom{"1:1", "but_zoom1", "Zoom 1:1", 1.0}, Zoom{"2:1", "but_zoom2", "Zoom 2:1", 2.0},
          Zoom{"4:1", "but_zoom4", "Zoom 4:1", 4.0},
          Zoom{"\u2212", "but_zoomout", "Zoom out", -1.0}}) {
        QPushButton* button = smallButton(QString::fromUtf8(z.text), QLatin1String(z.name),
                                          QLatin1String(z.accessible));
        const double factor = z.factor;
        // The factor is captured by value, so each button keeps its own zoom.
        connect(button, &QPushButton::clicked, this, [this, factor] {
            if (factor == 0.0)
                view_->fit();
            else if (factor < 0)
                view_->zoomOut();
            else
                view_->zoomTo(factor);
        });
        zoomRow->addWidget(button);
    }
    levelsLayout->addLayout(zoomRow);
    layout->addWidget(levels);

    auto* focus = new QGroupBox(QStringLiteral("Focus"));
    auto* focusLayout = new QVBoxLayout(focus);
    focusOn_ = new QCheckBox(QStringLiteral("Measure stars"));
    focusOn_->setObjectName(QStringLiteral("chk_focus"));
    focusOn_->setAccessibleName(QStringLiteral("Focus aid"));
    focusOn_->setChecked(true);
    focusLayout->addWidget(focusOn_);
    focus_ = new QLabel;
    focus_->setObjectName(QStringLiteral("label_focus"));
    focus_->setAccessibleName(QStringLiteral("Focus figures"));
    focusLayout->addWidget(focus_);
    focusBox_ = new QLabel;
    focusBox_->setObjectName(QStringLiteral("label_focusbox"));
    focusBox_->setAccessibleName(QStringLiteral("Focus figures of the box"));
    focusBox_->setToolTip(QStringLiteral("Draw a box around a star with Shift held"));
    focusLayout->addWidget(focusBox_);
    graph_ = new FocusGraph;
    graph_->setObjectName(QStringLiteral("view_focusgraph"));
    graph_->setAccessibleName(QStringLiteral("Focus graph"));
    focusLayout->addWidget(graph_);
    QPushButton* clear =
        smallButton(QStringLiteral("Clear graph"), QStringLiteral("but_focusclear"),
                    QStringLiteral("Clear focus graph"));
    connect(clear, &QPushButton::clicked, graph_, &FocusGraph::clear);
    focusLayout->addWidget(clear);
    layout->addWidget(focus);

    // Switching Auto on returns to automatic cuts. Switching it off changes nothing until cuts are
    // typed or chosen, and showCuts sets the check without this signal firing.
    connect(auto_, &QPushButton::toggled, this, [this](bool on) {
        if (on) setCuts(std::nullopt);
    });
    connect(overlay_, &QCheckBox::toggled, this, [this] { updateOverlay(); });
}

QImage DisplayPanel::bitmap(const void* data, int w, int h, int b) {
    // Any depth other than 24 or 16 is shown as 8-bit grey.
    const QImage::Format format = b == kColourBpp ? QImage::Format_RGB888
                                  : b == kMonoBpp ? QImage::Format_Grayscale16
                                                  : QImage::Format_Grayscale8;
    // One bitmap, filled again for every frame of the same size: no allocation (and page
    // faults) per frame, and the frame is copied to the same memory each time, as warm in
    // the cache as any plain copy's target.
    static QImage shown;
    // The static image is rebuilt only when size or format changes. Every image this returns
    // shares that buffer, so the next call of the same size and format overwrites what earlier
    // results show.
    if (shown.isNull() || shown.width() != w || shown.height() != h || shown.format() != format)
        shown = QImage(w, h, format);
    // A null image, for example from a zero width, is returned as it is. With no data, the image
    // keeps whatever pixels it held.
    if (shown.isNull() || data == nullptr) return shown;
    // Written without detaching from the image view, which holds this same bitmap: it is
    // on this (the interface) thread too, and is told to draw it again with the new frame.
    auto* target = const_cast<uchar*>(shown.constBits());
    // QImage pads each line to four bytes. A 1000-wide RGB row is 3000 bytes and copies in one
    // block, but a 1001-wide row is 3003 bytes against 3004 per line, so it is copied row by row.
    const size_t rowBytes = size_t(w) * size_t(b) / 8;
    const auto* source = static_cast<const uchar*>(data);
    const auto targetRow = size_t(shown.bytesPerLine());
    if (targetRow == rowBytes) {
        memcpy(target, source, rowBytes * size_t(h));
    } else {
        for (size_t y = 0; y < size_t(h); ++y)
            memcpy(target + targetRow * y, source + rowBytes * y, rowBytes);
    }
    return shown;
}

void DisplayPanel::frameShown(const DisplayPipeline::Shown& shown) {
    // A frame without raw samples is ignored, and the panel keeps showing the previous one.
    if (!shown.raw) return;
    raw_ = shown.raw;
    levels_ = shown.levels;
    // A new frame is taken as not yet mirrored on screen: shownMirrored sets these again, and
    // restretch restores them around this call.
    mirroredX_ = false;
    mirroredY_ = false;
    histogram_->setLevels(shown.levels, shown.cuts);
    showCuts(shown.cuts, shown.manual);
    saturated_->setText(QStringLiteral("Saturated: %1").arg(shown.levels.saturated));
    updateOverlay();
    // Frames are measured only while Measure stars is checked; a box drawn by the user is measured
    // regardless.
    if (focusOn_->isChecked()) aid_->submit(raw_, DisplayPipeline::topOf(raw_->frame()));
}

void DisplayPanel::showCuts(StretchCuts cuts, bool manual) {
    // A field that has the focus keeps what the user is typing.
    if (!low_->hasFocus()) low_->setText(QString::number(cuts.min));
    if (!high_->hasFocus()) high_->setText(QString::number(cuts.max));
    // The check is set with its signals blocked, so toggled does not call setCuts(nullopt) and
    // undo manual cuts.
    const QSignalBlocker quiet(auto_);
    auto_->setChecked(!manual);
}

void DisplayPanel::typedCuts() {
    bool lowOk = false;
    bool highOk = false;
    const unsigned low = low_->text().toUInt(&lowOk);
    const unsigned high = high_->text().toUInt(&highOk);
    // Text that is not a number, or a low cut not below the high one (for example 500 and 500), is
    // refused.
    if (!lowOk || !highOk || low >= high) {
        // Not a pair of cuts: show the ones in use again.
        low_->setText(QString::number(histogram_->cuts().min));
        high_->setText(QString::number(histogram_->cuts().max));
        return;
    }
    setCuts(StretchCuts{uint16_t(low), uint16_t(high)});
}

void DisplayPanel::setCuts(std::optional<StretchCuts> cuts) {
    // Cuts are clamped to the top of the frame on screen, or to 65535 with no frame. A typed 60000
    // on a frame whose top is 4095 becomes 4095.
    const unsigned top = raw_ ? DisplayPipeline::topOf(raw_->frame()) : UINT16_MAX;
    if (cuts) {
        cuts->min = uint16_t(std::min<unsigned>(cuts->min, top));
        cuts->max = uint16_t(std::min<unsigned>(cuts->max, top));
    }
    pipeline_.setManualCuts(cuts, top);
    // With no manual cuts, the automatic ones of the last frame's levels are shown.
    showCuts(cuts.value_or(levels_.automatic), cuts.has_value());
    // An unset busy_ counts as idle.
    if (!busy_ || !busy_()) restretch();
}

// The last frame again with the cuts now chosen, from its raw copy.
void DisplayPanel::restretch() {
    if (!raw_) return;
    const Frame& source = raw_->frame();
    // The pipeline gets a frame over a fresh copy of the raw pixels, and the bitmap is built from
    // that frame as process leaves it, so raw_ keeps the samples as they came.
    std::vector<uint8_t> pixels(raw_->pixels(), raw_->pixels() + source.bytes);
    Frame copy = source;
    copy.data = pixels.data();
    const DisplayPipeline::Shown shown = pipeline_.process(copy);
    QImage image = bitmap(copy.data, int(copy.w), int(copy.h), int(copy.bpp));
    // The new bitmap is in the frame's own orientation, so it is flipped here to match what the
    // screen shows.
    if (mirroredX_ || mirroredY_) image = image.mirrored(mirroredX_, mirroredY_);
    // frameShown clears the mirror flags, but the screen stays mirrored, so the flags are saved
    // and put back after it.
    const bool wasX = mirroredX_;
    const bool wasY = mirroredY_;
    frameShown(shown);
    mirroredX_ = wasX;
    mirroredY_ = wasY;
    emit restretched(image, shown.cuts);
}

void DisplayPanel::shownMirrored(bool x, bool y) {
    // The arguments toggle rather than set: calling (true, false) twice leaves the image
    // unmirrored again.
    mirroredX_ = mirroredX_ != x;
    mirroredY_ = mirroredY_ != y;
    updateOverlay();
}

void DisplayPanel::updateOverlay() {
    if (!overlay_->isChecked() || !raw_) {
        view_->setOverlay(QImage());
        return;
    }
    const Frame& f = raw_->frame();
    const unsigned top = DisplayPipeline::topOf(f);
    // The mask is built in frame orientation, fully transparent, and mirrored to match the screen
    // only at the end.
    QImage mask(int(f.w), int(f.h), QImage::Format_ARGB32_Premultiplied);
    mask.fill(Qt::transparent);
    for (int y = 0; y < int(f.h); ++y) {
        auto* line = reinterpret_cast<QRgb*>(mask.scanLine(y));
        for (int x = 0; x < int(f.w); ++x) {
            // A colour pixel counts as saturated when any of its three 8-bit channels is 255; a
            // mono pixel counts when its value reaches the frame's top.
            const bool full =
                f.bpp == kColourBpp
                    ? std::memchr(raw_->pixels() + (size_t(y) * f.w + x) * 3, 0xFF, 3) != nullptr
                    : raw_->value(x, y) >= top;
            if (full) line[x] = qPremultiply(kSaturatedRed);
        }
    }
    view_->setOverlay(mask.mirrored(mirroredX_, mirroredY_));
}

QString DisplayPanel::readout(const QPoint& pixel) const {
    if (!raw_) return {};
    const Frame& f = raw_->frame();
    // The bounds are checked on the screen coordinates before un-mirroring. For a 640-wide frame
    // shown mirrored, pointer x 0 reads frame x 639.
    if (pixel.x() < 0 || pixel.y() < 0 || pixel.x() >= int(f.w) || pixel.y() >= int(f.h)) return {};
    const int x = mirroredX_ ? int(f.w) - 1 - pixel.x() : pixel.x();
    const int y = mirroredY_ ? int(f.h) - 1 - pixel.y() : pixel.y();
    // The x and y shown come from sensorPoint, not directly from the image pixel.
    const RawFrame::SensorPoint at = raw_->sensorPoint(x, y);
    return QStringLiteral("x %1  y %2  value %3")
        .arg(at.x)
        .arg(at.y)
        .arg(QString::fromStdString(raw_->valueText(x, y)));
}

void DisplayPanel::focusMeasured(const FocusFigures& frame, std::optional<FocusFigures> box) {
    focus_->setText(figuresText(frame));
    // Every measured frame is added to the graph. The box label is emptied when no box is set.
    graph_->add(frame);
    focusBox_->setText(box ? QStringLiteral("Box: ") + figuresText(*box) : QString());
}
