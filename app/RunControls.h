#pragma once

#include <QString>

#include <vector>

class QPushButton;
class QWidget;

// The state of a run as the controls show it: the button that started the run reads
// "Stop", and the controls that cannot act meanwhile are disabled.
class RunControls {
  public:
    RunControls(QPushButton* expose, QPushButton* video, std::vector<QWidget*> idleOnly);

    void exposing();
    void streaming();
    void idle();

    // The shortcut text shown in the buttons' tool tips, e.g. "F5".
    void setShortcutTexts(const QString& expose, const QString& video);

  private:
    void setRunning(QPushButton* active, QPushButton* other);
    void tips(bool exposing, bool streaming);

    QPushButton* expose_;
    QPushButton* video_;
    std::vector<QWidget*> idleOnly_;
    QString exposeKey_;
    QString videoKey_;
};
