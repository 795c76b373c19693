#include "app/ImageView.h"

#include <QPainter>
#include <QPainterPath>

namespace {
constexpr double kInnerRadius = 20.0;
constexpr double kOuterRadius = 40.0;
constexpr double kReticleAlpha = 0.7;
constexpr int kLineInset = 2;  // lines run from 1 to size - 2
}  // namespace

ImageView::ImageView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::NoFocus);
}

void ImageView::setReticleMode(int mode) {
    reticleMode_ = mode;
    update();
}

void ImageView::setImage(const QImage& image) {
    image_ = image;
    update();
}

QRect ImageView::fitRect(const QSize& image, const QSize& view) {
    if (image.isEmpty() || view.isEmpty()) return {};
    QSize size = image;
    if (size.width() > view.width() || size.height() > view.height())
        size.scale(view, Qt::KeepAspectRatio);
    const QPoint origin((view.width() - size.width()) / 2, (view.height() - size.height()) / 2);
    return {origin, size};
}

void ImageView::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window));
    if (!image_.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(fitRect(image_.size(), size()), image_);
    }
    if (reticleMode_ != 0) drawReticle(painter);
}

void ImageView::drawReticle(QPainter& painter) const {
    const double w = width();
    const double h = height();
    const QPointF centre(w * 0.5, h * 0.5);

    QPainterPath path;
    path.addEllipse(centre, kInnerRadius, kInnerRadius);
    path.addEllipse(centre, kOuterRadius, kOuterRadius);
    path.moveTo(centre.x(), 1);
    path.lineTo(centre.x(), h - kLineInset);
    path.moveTo(1, centre.y());
    path.lineTo(w - kLineInset, centre.y());

    QColor blue(0, 0, 255);
    blue.setAlphaF(kReticleAlpha);
    QPen pen(blue, 1.0, Qt::SolidLine);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.strokePath(path, pen);
}
