/*
 * Shows each notice as a top-level Qt window and plugs that into the notice system through a
 * presenter. The presenter measures lines with the same fonts the labels use and reports the free
 * screen area. It creates windows placed from a layout given in bottom-up screen coordinates,
 * which are turned into Qt's top-down ones here. The window holds only a weak reference to its
 * notice and passes OK clicks and closing on to it. The view handed back holds a guarded pointer,
 * so it does nothing once the window is gone.
 */
#include "app/NoticeWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QFontMetrics>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <cctype>

#include "support/BuildInfo.h"
#include "support/Notice.h"
#include "support/Yutil.h"

namespace {

constexpr int kHeaderPointSize = 14;
constexpr int kBodyPointSize = 12;

QFont lineFont(bool header) {
    QFont font = QApplication::font();
    font.setPointSize(header ? kHeaderPointSize : kBodyPointSize);
    font.setBold(header);
    return font;
}

QRect toRect(const NoticeRect& rect, double containerHeight) {
    return QRect(static_cast<int>(rect.x), static_cast<int>(flippedTop(rect, containerHeight)),
                 static_cast<int>(rect.width), static_cast<int>(rect.height));
}

std::string lowerCase(std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

class WindowView : public NoticeView {
  public:
    explicit WindowView(NoticeWindow* window) : window_(window) {}
    // deleteLater defers deletion to the event loop. The QPointer is already null if the window
    // deleted itself on close (WA_DeleteOnClose), so a view that outlives its window does nothing.
    ~WindowView() override {
        if (window_) window_->deleteLater();
    }
    WindowView(const WindowView&) = delete;
    WindowView& operator=(const WindowView&) = delete;
    void close() override {
        if (window_) window_->close();
    }

  private:
    QPointer<NoticeWindow> window_;
};

class WindowPresenter : public NoticePresenter {
  public:
    // Uses lineFont, the same font the labels get in the constructor, so the measured widths fit
    // labels laid out from them.
    NoticeSize measure(const std::string& line, bool header) override {
        const QFontMetrics metrics(lineFont(header));
        const QString text = QString::fromUtf8(line.c_str());
        return {static_cast<double>(metrics.horizontalAdvance(text)),
                static_cast<double>(metrics.height())};
    }

    // The available area of the primary screen, y measured upward from the screen's bottom.
    NoticeRect visibleFrame() override {
        const QScreen* screen = QGuiApplication::primaryScreen();
        // With no primary screen, a default NoticeRect is returned.
        if (screen == nullptr) return {};
        const QRect full = screen->geometry();
        const QRect visible = screen->availableGeometry();
        // Example: a 1080-high screen with a 40-pixel panel at the bottom has visible y 0 and
        // height 1040, so y becomes 1080 - 1040 = 40.
        return {static_cast<double>(visible.x()),
                static_cast<double>(full.y() + full.height() - (visible.y() + visible.height())),
                static_cast<double>(visible.width()), static_cast<double>(visible.height())};
    }

    std::unique_ptr<NoticeView> show(const NoticeContent& content,
                                     const std::shared_ptr<Notice>& notice) override {
        // The window has no parent and deletes itself when closed; the returned view is how the
        // notice closes it later.
        auto* window = new NoticeWindow(content, notice);
        window->show();
        window->raise();
        window->activateWindow();
        return std::make_unique<WindowView>(window);
    }
};

}  // namespace

NoticeWindow::NoticeWindow(const NoticeContent& content, const std::shared_ptr<Notice>& notice)
    : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint),
      notice_(notice) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromUtf8(content.title.c_str()));
    const NoticeLayout& layout = content.layout;
    const double height = layout.window.height;
    setFixedSize(static_cast<int>(layout.window.width), static_cast<int>(height));

    // Screen coordinates run upward from the bottom of the primary screen.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect full = screen != nullptr ? screen->geometry() : QRect();
    // Example: on a screen 1080 high at y 0, layout y 100 and height 200 put the window's top at
    // 1080 - 300 = 780.
    move(static_cast<int>(layout.window.x),
         static_cast<int>(full.y() + full.height() - (layout.window.y + height)));

    // Lines without a label rectangle, and label rectangles without a line, are skipped.
    for (size_t i = 0; i < content.lines.size() && i < layout.labels.size(); ++i) {
        auto* label = new QLabel(QString::fromUtf8(content.lines[i].c_str()), this);
        label->setFont(lineFont(i == 0));
        label->setTextInteractionFlags(Qt::NoTextInteraction);
        label->setGeometry(toRect(layout.labels[i], height));
        label->setAccessibleName(i == 0 ? QStringLiteral("notice header")
                                        : QStringLiteral("notice line %1").arg(i));
    }

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("but_ok"));
    ok->setAccessibleName(QStringLiteral("OK"));
    ok->setGeometry(toRect(layout.okButton, height));
    ok->setDefault(true);
    // When the notice is already gone, the button only closes the window, which still passes
    // through closeEvent.
    connect(ok, &QPushButton::clicked, this, [this] {
        if (const std::shared_ptr<Notice> notice = notice_.lock()) {
            notice->action_ok();
        } else {
            close();
        }
    });

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("icon"));
    icon->setAccessibleName(QStringLiteral("notice level icon"));
    const QRect iconRect = toRect(layout.icon, height);
    icon->setGeometry(iconRect);
    const QIcon levelIcon = iconForLevel(content.level);
    if (!levelIcon.isNull()) icon->setPixmap(levelIcon.pixmap(iconRect.size()));
}

void NoticeWindow::installPresenter() {
    Notice::setPresenter(std::make_shared<WindowPresenter>());
}

QIcon NoticeWindow::iconForLevel(int level) {
    QStyle* style = QApplication::style();
    if (level == 2) {
        return QIcon::fromTheme(QStringLiteral("dialog-error"),
                                style->standardIcon(QStyle::SP_MessageBoxCritical));
    }
    if (level == 1) {
        return QIcon::fromTheme(QStringLiteral("dialog-warning"),
                                style->standardIcon(QStyle::SP_MessageBoxWarning));
    }
    // For other levels, a PNG resource named after the lower-cased executable is tried first. The
    // theme or style information icon is used only when no such file is found.
    const char* own = YresourcePath(lowerCase(astrelle::build::kExecutable).c_str(), "png");
    if (own != nullptr) return QIcon(QString::fromUtf8(own));
    return QIcon::fromTheme(QStringLiteral("dialog-information"),
                            style->standardIcon(QStyle::SP_MessageBoxInformation));
}

void NoticeWindow::closeEvent(QCloseEvent* event) {
    // The notice is told before the close is accepted; if the notice no longer exists, this step
    // is skipped.
    if (const std::shared_ptr<Notice> notice = notice_.lock()) notice->windowWillClose();
    event->accept();
}
