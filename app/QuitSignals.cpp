/*
 * Routes SIGINT and SIGTERM through a non-blocking pipe to a socket notifier, whose slot drains
 * the pipe and then calls the callback. The pipe ends live at file scope because the static
 * handler must reach them, so every instance shares them.
 */
#include "app/QuitSignals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>
#include <csignal>

namespace {
int pipeFds[2] = {-1, -1};
}  // namespace

QuitSignals::QuitSignals(std::function<void()> onSignal) : onSignal_(std::move(onSignal)) {
    // If the pipe cannot be created, no handler is installed and both signals keep their default
    // action.
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    notifier_ = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { readSignal(); });
    struct sigaction action {};
    action.sa_handler = &QuitSignals::handle;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

QuitSignals::~QuitSignals() {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    for (int& fd : pipeFds) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void QuitSignals::handle(int signal) {
    const char byte = char(signal);
    if (pipeFds[1] >= 0) (void)!write(pipeFds[1], &byte, 1);
}

void QuitSignals::readSignal() {
    char bytes[16];
    // Every pending byte is read, so several signals in a row lead to a single call.
    while (read(pipeFds[0], bytes, sizeof bytes) > 0) {
    }
    if (onSignal_) onSignal_();
}
