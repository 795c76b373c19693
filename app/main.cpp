// Program entry: the build line, then the application loop with the controller.
#include <QApplication>

#include <cstdio>

#include "app/AppDelegate.h"
#include "app/NoticeWindow.h"
#include "app/QuitSignals.h"

int main(int argc, char* argv[]) {
    char line[64];
    snprintf(line, sizeof line, "%s: Release", "main");
    fprintf(stderr, "%s/64-bit\n", line);

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Astrelle"));
    // Lets the desktop match the windows to the installed entry and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.astrelle.Astrelle"));
    NoticeWindow::installPresenter();
    AppDelegate delegate;
    // SIGINT and SIGTERM quit the same way the menu does.
    QuitSignals quitSignals([&delegate] { delegate.terminate(); });
    delegate.applicationDidFinishLaunching();
    return QApplication::exec();
}
