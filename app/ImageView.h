#pragma once

#include <QImage>
#include <QWidget>

// Shows the current frame scaled to fit (never enlarged beyond fit, aspect kept) and,
// when reticleMode is non-zero, a blue reticle centred on the view.
class ImageView : public QWidget {
    Q_OBJECT
  public:
    explicit ImageView(QWidget* parent = nullptr);

    int reticleMode() const { return reticleMode_; }
    void setReticleMode(int mode);

    const QImage& image() const { return image_; }
    void setImage(const QImage& image);

    // Where the image is drawn inside the view, for the given image size.
    static QRect fitRect(const QSize& image, const QSize& view);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void drawReticle(class QPainter& painter) const;

    QImage image_;
    int reticleMode_ = 0;
};
