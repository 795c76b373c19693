#pragma once

#include <QImage>
#include <QRect>
#include <QWidget>

#include <optional>

// Shows the current frame and, when reticleMode is non-zero, a blue reticle centred on the
// sensor's image. The frame is fitted to the view (the default; never enlarged beyond
// 1:1) or shown at a fixed zoom around a point the user can move: mouse wheel around the
// pointer, keys + - 0 (fit) 1 (1:1), dragging to pan. Above 1:1 pixels stay sharp. The
// pointer's image pixel is reported for the read-out; a box drawn with Shift held marks
// one star for the focus aid; an optional overlay (red where saturated) is drawn over.
class ImageView : public QWidget {
    Q_OBJECT
  public:
    static constexpr double kMinZoom = 1.0 / 16;
    static constexpr double kMaxZoom = 16.0;

    explicit ImageView(QWidget* parent = nullptr);

    int reticleMode() const { return reticleMode_; }
    void setReticleMode(int mode);

    const QImage& image() const { return image_; }
    void setImage(const QImage& image);
    // Drawn over the image at the same scale (transparent where nothing is to be marked).
    void setOverlay(const QImage& overlay);
    const QImage& overlay() const { return overlay_; }

    // Where the image is drawn inside the view, for the given image size.
    static QRect fitRect(const QSize& image, const QSize& view);

    bool fitted() const { return !zoom_; }
    // Image pixels per screen pixel now (also when fitted).
    double zoom() const;
    void fit();
    // Zooms to `factor` keeping the image point under `anchor` (view coordinates) in place.
    void zoomTo(double factor, const QPointF& anchor);
    void zoomTo(double factor) { zoomTo(factor, rect().center()); }
    void zoomIn();
    void zoomOut();

    // Where image pixel coordinates appear in the view, and back.
    QRectF imageRect() const;
    QPointF toImage(const QPointF& viewPoint) const;

    std::optional<QRect> box() const { return box_; }
    void clearBox();

  signals:
    // The image pixel under the pointer, or none when it left the image.
    void pointerMoved(std::optional<QPoint> pixel);
    void boxChanged(std::optional<QRect> box);
    void zoomChanged();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    void drawReticle(class QPainter& painter) const;
    void reportPointer(const QPointF& viewPoint);
    void clampCentre();

    QImage image_;
    QImage overlay_;
    int reticleMode_ = 0;
    std::optional<double> zoom_;  // none: fitted
    QPointF centre_;              // image point at the view's centre when zoomed
    std::optional<QPointF> dragFrom_;
    std::optional<QPointF> boxFrom_;
    std::optional<QRect> box_;
};
