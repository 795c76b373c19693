/*
 * Displays a frame with an overlay, a marked box and a reticle, and converts between view and
 * image coordinates. Two states drive every mapping: fitted (zoom_ empty, placement from fitRect)
 * and zoomed (zoom_ plus centre_, the image point shown at the view's centre). Each zoom change
 * goes through zoomTo, which keeps an anchor point still and clamps centre_; panning turns a
 * fitted view into a zoomed one at the same scale. Left drags pan, Shift-drags draw a box in image
 * pixels, and pointer moves report the image pixel under the pointer.
 */
#include "app/ImageView.h"

#include "app/NightMode.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {
constexpr double kInnerRadius = 20.0;
constexpr double kOuterRadius = 40.0;
constexpr double kReticleAlpha = 0.7;
constexpr int kLineInset = 2;        // lines run from 1 to size - 2
constexpr double kZoomStep = 2.0;    // keys and menu: 1:4 ... 1:1, 2:1, 4:1
constexpr double kWheelStep = 1.25;  // one notch of the wheel
// Qt reports wheel turns in eighths of a degree, 120 per standard notch.
constexpr int kWheelNotch = 120;
constexpr int kMinBox = 3;  // image pixels: smaller boxes are clicks
}  // namespace

ImageView::ImageView(QWidget* parent) : QWidget(parent) {
    // With opaque painting, paintEvent must cover the whole widget, which its first fill does.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Clicked or scrolled, the view takes the keyboard for the zoom keys.
    setFocusPolicy(Qt::WheelFocus);
    setMouseTracking(true);
}

void ImageView::setReticleMode(int mode) {
    reticleMode_ = mode;
    update();
}

void ImageView::setImage(const QImage& image) {
    // A new frame of the same size keeps the zoom, pan, overlay and box; a size change recentres,
    // drops the overlay, whose size would no longer match, and clears the box.
    const bool resized = image.size() != image_.size();
    image_ = image;
    if (resized) {
        overlay_ = QImage();
        centre_ = QPointF(image.width() / 2.0, image.height() / 2.0);
        if (box_) clearBox();
    }
    update();
}

void ImageView::setOverlay(const QImage& overlay) {
    overlay_ = overlay;
    update();
}

QRect ImageView::fitRect(const QSize& image, const QSize& view) {
    if (image.isEmpty() || view.isEmpty()) return {};
    QSize size = image;
    // Images that fit are shown at 1:1 and centred; larger ones shrink, e.g. 4000×3000 in 800×800
    // becomes 800×600 at (0, 100).
    if (size.width() > view.width() || size.height() > view.height())
        size.scale(view, Qt::KeepAspectRatio);
    const QPoint origin((view.width() - size.width()) / 2, (view.height() - size.height()) / 2);
    return {origin, size};
}

double ImageView::zoom() const {
    if (zoom_) return *zoom_;
    const QRect fitted = fitRect(image_.size(), size());
    // When fitted the zoom is the drawn width over the image width, e.g. 800 / 4000 = 0.2.
    return image_.isNull() || fitted.isEmpty() ? 1.0 : double(fitted.width()) / image_.width();
}

QRectF ImageView::imageRect() const {
    if (!zoom_) return fitRect(image_.size(), size());
    const double z = *zoom_;
    // Example: view 800×600, centre_ (2000, 1500) and zoom 1 put the image's top left at (-1600,
    // -1200).
    const QPointF topLeft = QPointF(width() / 2.0, height() / 2.0) - centre_ * z;
    return {topLeft, QSizeF(image_.width() * z, image_.height() * z)};
}

QPointF ImageView::toImage(const QPointF& viewPoint) const {
    const QRectF shown = imageRect();
    if (shown.isEmpty()) return {};
    return {(viewPoint.x() - shown.left()) * image_.width() / shown.width(),
            (viewPoint.y() - shown.top()) * image_.height() / shown.height()};
}

void ImageView::fit() {
    zoom_.reset();
    centre_ = QPointF(image_.width() / 2.0, image_.height() / 2.0);
    update();
    emit zoomChanged();
}

void ImageView::zoomTo(double factor, const QPointF& anchor) {
    if (image_.isNull()) return;
    factor = std::clamp(factor, kMinZoom, kMaxZoom);
    // Taken before zoom_ changes, so it uses the old mapping.
    const QPointF under = toImage(anchor);
    zoom_ = factor;
    // Keep `under` below the anchor: the view centre moves by the anchor's offset.
    const QPointF offset = anchor - QPointF(width() / 2.0, height() / 2.0);
    // Example: anchor 100 view pixels right of the view centre at factor 2 puts centre_ 50 image
    // pixels left of `under`.
    centre_ = under - offset / factor;
    clampCentre();
    update();
    emit zoomChanged();
}

// Steps along the powers of two, from wherever the zoom is now.
void ImageView::zoomIn() {
    // The small epsilon keeps an exact power from rounding down a step: 1 goes to 2, and 0.2 goes
    // to 0.25.
    zoomTo(std::pow(kZoomStep, std::floor(std::log2(zoom()) + 1e-9) + 1));
}

void ImageView::zoomOut() {
    // 1 goes to 0.5, and 0.2 goes to 0.125.
    zoomTo(std::pow(kZoomStep, std::ceil(std::log2(zoom()) - 1e-9) - 1));
}

void ImageView::clampCentre() {
    // The image can be dragged until its edge reaches the view's centre, never further.
    centre_.setX(std::clamp(centre_.x(), 0.0, double(image_.width())));
    centre_.setY(std::clamp(centre_.y(), 0.0, double(image_.height())));
}

void ImageView::clearBox() {
    box_.reset();
    update();
    emit boxChanged(box_);
}

void ImageView::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window));
    if (!image_.isNull()) {
        const QRectF target = imageRect();
        // Reduced images are smoothed; enlarged ones keep their pixels square.
        painter.setRenderHint(QPainter::SmoothPixmapTransform, zoom() < 1.0);
        painter.drawImage(target, image_);
        if (NightMode::active()) {
            // The sky in shades of red: multiplying by pure red keeps only the red channel.
            painter.save();
            painter.setCompositionMode(QPainter::CompositionMode_Multiply);
            painter.fillRect(target, QColor(255, 0, 0));
            painter.restore();
        }
        if (!overlay_.isNull()) painter.drawImage(target, overlay_);
        if (box_) {
            const double z = zoom();
            // zoom() equals the drawn scale in both states, so the box follows the image when
            // fitted too.
            const QRectF marked(target.topLeft() + QPointF(box_->x(), box_->y()) * z,
                                QSizeF(box_->width(), box_->height()) * z);
            painter.setPen(QPen(NightMode::tint(Qt::yellow), 1.0));
            painter.drawRect(marked);
        }
    }
    if (reticleMode_ != 0) drawReticle(painter);
}

void ImageView::drawReticle(QPainter& painter) const {
    const double w = width();
    const double h = height();
    // On the sensor's centre: the view's centre when fitted, wherever it went when panned.
    QPointF centre(w * 0.5, h * 0.5);
    // A fitted image is centred in the view, so the view centre already lies on it.
    if (zoom_ && !image_.isNull()) centre = imageRect().center();

    QPainterPath path;
    path.addEllipse(centre, kInnerRadius, kInnerRadius);
    path.addEllipse(centre, kOuterRadius, kOuterRadius);
    path.moveTo(centre.x(), 1);
    path.lineTo(centre.x(), h - kLineInset);
    path.moveTo(1, centre.y());
    path.lineTo(w - kLineInset, centre.y());

    QColor blue(0, 0, 255);
    blue.setAlphaF(kReticleAlpha);
    QPen pen(NightMode::tint(blue), 1.0, Qt::SolidLine);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.strokePath(path, pen);
}

void ImageView::wheelEvent(QWheelEvent* event) {
    // Integer division ignores finer wheel steps below one notch; two notches zoom by 1.25² ≈
    // 1.56.
    const int notches = event->angleDelta().y() / kWheelNotch;
    if (notches == 0 || image_.isNull()) return;
    zoomTo(zoom() * std::pow(kWheelStep, notches), event->position());
    reportPointer(event->position());
    event->accept();
}

void ImageView::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Plus:
        case Qt::Key_Equal:
            zoomIn();
            break;
        case Qt::Key_Minus:
            zoomOut();
            break;
        case Qt::Key_0:
            fit();
            break;
        case Qt::Key_1:
            zoomTo(1.0);
            break;
        default:
            // Unhandled keys go to the base class and are not accepted here.
            QWidget::keyPressEvent(event);
            return;
    }
    event->accept();
}

void ImageView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    setFocus(Qt::MouseFocusReason);
    // A Shift press starts a box in image coordinates; any other left press starts a pan in view
    // coordinates.
    if (event->modifiers() & Qt::ShiftModifier)
        boxFrom_ = toImage(event->position());
    else
        dragFrom_ = event->position();
}

void ImageView::mouseMoveEvent(QMouseEvent* event) {
    if (dragFrom_) {
        if (!zoom_) zoom_ = zoom();  // a fitted image starts panning from where it is
        // Dividing by the zoom turns view pixels into image pixels, so the image follows the
        // pointer: a 100-pixel drag right at zoom 2 moves centre_ 50 image pixels left.
        centre_ -= (event->position() - *dragFrom_) / *zoom_;
        clampCentre();
        dragFrom_ = event->position();
        update();
    }
    // Mouse tracking makes this run on every move, with or without a button held.
    reportPointer(event->position());
}

void ImageView::mouseReleaseEvent(QMouseEvent* event) {
    dragFrom_.reset();
    if (!boxFrom_) return;
    const QRect drawn =
        QRectF(*boxFrom_, toImage(event->position())).normalized().toAlignedRect() & image_.rect();
    boxFrom_.reset();
    // A Shift-click or a tiny drag removes any existing box rather than marking one.
    if (drawn.width() < kMinBox || drawn.height() < kMinBox) {
        clearBox();
        return;
    }
    box_ = drawn;
    update();
    emit boxChanged(box_);
}

void ImageView::leaveEvent(QEvent* /*event*/) {
    emit pointerMoved(std::nullopt);
}

void ImageView::reportPointer(const QPointF& viewPoint) {
    const QPointF at = toImage(viewPoint);
    // Flooring rather than truncating makes -0.5 become -1, outside the image, instead of 0.
    const QPoint pixel(int(std::floor(at.x())), int(std::floor(at.y())));
    if (image_.isNull() || !image_.rect().contains(pixel))
        emit pointerMoved(std::nullopt);
    else
        emit pointerMoved(pixel);
}
