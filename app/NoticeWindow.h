// The floating window of a notice: level icon, the message lines, an OK button.
#pragma once

#include <QWidget>
#include <memory>

#include "support/NoticePresenter.h"

class Notice;
class QCloseEvent;

class NoticeWindow : public QWidget {
  public:
    NoticeWindow(const NoticeContent& content, const std::shared_ptr<Notice>& notice);

    // Makes every notice of the program a NoticeWindow. Call once on the GUI thread after
    // the QApplication exists.
    static void installPresenter();

    // The icon of a notice level: 2 stop, 1 caution, others the program's own or a note.
    static QIcon iconForLevel(int level);

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    std::weak_ptr<Notice> notice_;
};
