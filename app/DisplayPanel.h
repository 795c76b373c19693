#pragma once

#include <QImage>
#include <QWidget>

#include <memory>
#include <optional>

#include "app/DisplayPipeline.h"
#include "app/FocusMeasure.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStatusBar;
class FocusAid;
class FocusGraph;
class HistogramView;
class ImageView;

// Everything the display adds around the image view: the histogram with the cuts (automatic
// or the user's), the saturation count and overlay, the zoom buttons, the focus aid with
// its graph, and the pixel read-out in the status bar. The acquisition thread stretches
// each frame through pipeline(); the interface thread then calls frameShown().
class DisplayPanel : public QWidget {
    Q_OBJECT
  public:
    DisplayPanel(ImageView* view, QStatusBar* statusBar, QWidget* parent = nullptr);
    ~DisplayPanel() override;

    DisplayPipeline& pipeline() { return pipeline_; }

    // The display bitmap over a copy of a frame's pixels (B = 8 grey, 16 grey, 24 RGB).
    static QImage bitmap(const void* data, int w, int h, int b);

    // Interface thread: the frame processed by pipeline() is on screen now.
    void frameShown(const DisplayPipeline::Shown& shown);
    // The mirror boxes mirrored the image on screen (not the frame the camera gave).
    void shownMirrored(bool x, bool y);

    // Manual cuts in the current frame's samples; none: automatic. Re-stretches the frame
    // on screen when the camera is idle.
    void setCuts(std::optional<StretchCuts> cuts);

    // The read-out for an image pixel of the frame on screen ("" outside it).
    QString readout(const QPoint& pixel) const;

    HistogramView* histogram() const { return histogram_; }
    FocusGraph* focusGraph() const { return graph_; }
    QLabel* pixelLabel() const { return pixel_; }
    QLabel* focusLabel() const { return focus_; }
    const std::shared_ptr<const RawFrame>& raw() const { return raw_; }
    // Acquisition state, so that changed cuts re-stretch the image only when idle.
    void setBusy(std::function<bool()> busy) { busy_ = std::move(busy); }

  signals:
    // The image on screen was replaced (new cuts on the last frame): its text of cuts.
    void restretched(QImage image, StretchCuts cuts);

  private:
    void buildControls();
    void showCuts(StretchCuts cuts, bool manual);
    void typedCuts();
    void updateOverlay();
    void focusMeasured(const FocusFigures& frame, std::optional<FocusFigures> box);
    void restretch();

    ImageView* view_;
    DisplayPipeline pipeline_;
    std::shared_ptr<const RawFrame> raw_;  // the frame on screen, as it came
    FrameLevels levels_;
    bool mirroredX_ = false;
    bool mirroredY_ = false;
    std::function<bool()> busy_;

    HistogramView* histogram_ = nullptr;
    QPushButton* auto_ = nullptr;
    QLineEdit* low_ = nullptr;
    QLineEdit* high_ = nullptr;
    QLabel* saturated_ = nullptr;
    QCheckBox* overlay_ = nullptr;
    QCheckBox* focusOn_ = nullptr;
    QLabel* focus_ = nullptr;
    QLabel* focusBox_ = nullptr;
    FocusGraph* graph_ = nullptr;
    QLabel* pixel_ = nullptr;
    FocusAid* aid_ = nullptr;
};
