// Devices that go away and come back: the server link watched and connected again, the
// "Reconnect devices" menu item, and the filter wheel looked for again.
#include <QComboBox>
#include <QPushButton>
#include <QString>

#include <string>

#include "app/AppDelegate.h"
#include "app/RunStatus.h"
#include "devices/DeviceError.h"
#include "devices/Kolvi.h"
#include "devices/Tevra.h"
#include "remote/Orvik.h"
#include "support/GuiThread.h"
#include "support/Logger.h"
#include "support/Notice.h"
#include "ui_MainWindow.h"

void AppDelegate::watchServerLink() {
    if (!orvikServer) return;
    if (const int loss = orvikServer->takeLoss(); loss != 0) reportServerLoss(loss);
    if (linkDown_ && orvikServer->connected()) {
        linkDown_ = false;
        appLogger->append("the connection to orvik-server is back");
        runStatus_->note(QStringLiteral("Connected to orvik-server again"));
    }
    // While a run takes data its own requests find out; idle, nobody else would.
    if (running_.load() || quitting_ || linkJob_.load()) return;
    if (now() < lastLinkCheck_ + kLinkCheckSeconds) return;
    lastLinkCheck_ = now();
    linkJob_.store(true);
    const bool started = jobs_.start([this] {
        orvikServer->reconnect();
        linkJob_.store(false);
    });
    if (!started) linkJob_.store(false);
}

void AppDelegate::reportServerLoss(int code) {
    linkDown_ = true;
    const std::string server =
        std::string(orvikServer->host()) + ":" + std::to_string(orvikServer->port());
    // Short lines: the notice is as wide as its longest line.
    tellUser("lost the connection to orvik-server\r" + server + ": " + describeError(code) +
             "\rconnecting again every few seconds and at the next action");
    runStatus_->note(QStringLiteral("Connection to orvik-server lost"));
}

bool AppDelegate::serverSessionEnded(unsigned connectsAtStart) const {
    return orvikServer && (!orvikServer->connected() || orvikServer->connects() != connectsAtStart);
}

void AppDelegate::reconnectDevices() {
    if (!ccd) return;
    if (running_.load()) {
        Notice::openNotice("cannot reconnect devices while taking data", "Astrelle");
        return;
    }
    if (devicesJob_.exchange(true)) return;  // the last request is still looking
    appLogger->append("reconnecting devices");
    runStatus_->note(QStringLiteral("Looking for the devices again…"));
    const bool started = jobs_.start([this] {
        const int link = orvikServer ? orvikServer->reconnect() : 0;
        if (link != 0) {
            showWarning("reconnecting to orvik-server failed", link);
        } else {
            const int camera = ccd->reopen();
            if (camera != 0) showWarning("the camera was not found again", camera);
            rescanWheel();
            const bool wheel = filterWheelReady();
            const std::string text = std::string("devices reconnected: camera ") +
                                     (camera == 0 ? "ready" : "not found") + ", filter wheel " +
                                     (wheel ? "ready" : "not found");
            appLogger->append(text.c_str());
            jobs_.post([this, text] { runStatus_->note(QString::fromStdString(text)); });
        }
        devicesJob_.store(false);
    });
    if (!started) devicesJob_.store(false);
}

bool AppDelegate::filterWheelReady() const {
    return filterWheel && filterWheel->numPos() > 0;
}

void AppDelegate::rescanWheel() {
    if (filterWheel) {
        filterWheel->rescan();
        GuiThread::run([this] { showWheel(false); });
        return;
    }
    const std::vector<Tevra::Description> wheels = Tevra::scan(orvikServer.get());
    if (wheels.empty()) return;
    auto wheel = std::make_unique<Tevra>(orvikServer);
    if (wheel->setup(wheels.front().ID) != 0) return;
    GuiThread::run([this, &wheel] {
        // A run reads the wheel for its FITS card: it is taken over only between runs
        // (action_button starts them on this thread), else the next request finds it.
        if (running_.load() || filterWheel) return;
        filterWheel = std::move(wheel);
        showWheel(true);
    });
}

void AppDelegate::showWheel(bool enable) {
    ui_->pop_filter->clear();
    if (filterWheelReady()) {
        if (!filterNames) readFilterNames();
        fillFilterMenu();
    }
    if (enable) {
        ui_->pop_filter->setEnabled(true);
        ui_->but_calibrate->setEnabled(true);
    }
}

int AppDelegate::onWheel(const std::function<int()>& operation) {
    const int result = operation();
    // The library's error covers a wheel that was unplugged (plugged back or not): look
    // for it again and, when one is there, try once more.
    if (result != Tevra::kError || filterWheel->rescan() != 0) return result;
    appLogger->append("filter wheel looked for again after an error");
    GuiThread::run([this] { showWheel(false); });
    return operation();
}
