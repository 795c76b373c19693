// YshowNotice against a private session bus with a stand-in notification service.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QStandardPaths>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "SupportTestEnv.h"
#include "support/Yutil.h"

namespace {

// Answers Notify as a desktop's notification daemon would, and remembers the call.
class FakeNotifications : public QDBusVirtualObject {
  public:
    // An empty introspection string is enough, since callers only send Notify.
    QString introspect(const QString&) const override { return QString(); }
    // Only Notify is handled; any other member returns false. The reply carries a notification id
    // as an unsigned 32-bit value, as the notification interface's Notify returns.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() != QLatin1String("Notify")) return false;
        const QList<QVariant> args = message.arguments();
        {
            std::lock_guard<std::mutex> guard(lock);
            // Notify has eight arguments: summary at index 3, body at 4, the hints map at 6
            // (holding "urgency") and the expiry in milliseconds at 7. A call with another count
            // is counted but records nothing.
            if (args.size() == 8) {
                summary = args[3].toString();
                body = args[4].toString();
                urgency = qdbus_cast<QVariantMap>(args[6]).value("urgency").toInt();
                expireMs = args[7].toInt();
            }
        }
        connection.send(message.createReply(QVariant::fromValue(7u)));
        // Counted after the reply is sent, so a caller that has already returned sees the call
        // counted.
        ++calls;
        return true;
    }

    std::mutex lock;
    QString summary, body;
    int urgency = -1;
    int expireMs = -1;
    std::atomic<int> calls{0};
};

class DesktopNoticeTest : public SupportTestEnv {
  protected:
    // Starts a private dbus-daemon that prints its address on stdout, then points
    // DBUS_SESSION_BUS_ADDRESS at it so the code under test uses this bus. The test is skipped if
    // the daemon is not installed.
    void SetUp() override {
        SupportTestEnv::SetUp();
        const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
        if (daemon.isEmpty()) GTEST_SKIP() << "dbus-daemon is not installed";
        bus_.start(daemon, {"--session", "--nofork", "--print-address=1"});
        ASSERT_TRUE(bus_.waitForStarted(30000));
        ASSERT_TRUE(waitFor([this] { return bus_.canReadLine() || bus_.waitForReadyRead(100); }));
        address_ = QString::fromUtf8(bus_.readLine()).trimmed();
        ASSERT_FALSE(address_.isEmpty());
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8().constData(), 1);
    }
    // Stops the private bus only if it is still running, waiting up to 30 s.
    void TearDown() override {
        if (bus_.state() != QProcess::NotRunning) {
            bus_.terminate();
            bus_.waitForFinished(30000);
        }
        SupportTestEnv::TearDown();
    }

    int argc_ = 1;
    char name_[16] = "support_tests";
    char* argv_[2] = {name_, nullptr};
    // Built from argc_ and argv_, which are declared before it, so they exist first and stay valid
    // for the application's lifetime.
    QCoreApplication app_{argc_, argv_};
    QProcess bus_;
    QString address_;
};

// One test for every call through the service: the program's session bus connection is
// made once per process.
TEST_F(DesktopNoticeTest, NotificationGoesToTheServiceWithoutWaitingForTheUser) {
    // A separate named connection plays the notification daemon on the private bus.
    QDBusConnection service = QDBusConnection::connectToBus(address_, "fake-notifications");
    ASSERT_TRUE(service.isConnected());
    FakeNotifications fake;
    ASSERT_TRUE(service.registerVirtualObject("/org/freedesktop/Notifications", &fake));
    ASSERT_TRUE(service.registerService("org.freedesktop.Notifications"));

    const struct {
        int level;
        float timeout;
        int urgency;   // 0 low (note), 1 normal (caution), 2 critical (stop)
        int expireMs;  // 0: until dismissed
    } cases[] = {{2, 0, 2, 0}, {0, 5, 0, 5000}, {1, 0.5f, 1, 500}, {-1, 0, 1, 0}, {7, 0, 2, 0}};
    int calls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        std::atomic<int> result{-1};
        // The call runs on its own thread and sets result from -1 to its return value, while this
        // thread waits in waitFor until that happens.
        std::thread caller(
            [&] { result = YshowNotice("Astrelle", "no camera found", c.level, c.timeout); });
        EXPECT_TRUE(waitFor([&] { return result.load() != -1; }));
        caller.join();
        EXPECT_EQ(result.load(), 0);
        EXPECT_EQ(fake.calls.load(), ++calls);
        std::lock_guard<std::mutex> guard(fake.lock);
        EXPECT_EQ(fake.summary, "Astrelle");
        EXPECT_EQ(fake.body, "no camera found");
        EXPECT_EQ(fake.urgency, c.urgency);
        EXPECT_EQ(fake.expireMs, c.expireMs);
    }
    // A delivered notice writes nothing to the system log.
    EXPECT_TRUE(sysLogLines().empty());
    service.unregisterService("org.freedesktop.Notifications");
    QDBusConnection::disconnectFromBus("fake-notifications");
}

// No service is registered, so YshowNotice returns 1, prints "<title>: <message>" to stderr and
// writes one system log line.
TEST_F(DesktopNoticeTest, BusWithoutTheServiceFallsBackToStderr) {
    ::testing::internal::CaptureStderr();
    const int result = YshowNotice("Astrelle", "server unreachable", 2, 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 1);
    EXPECT_NE(err.find("Astrelle: server unreachable"), std::string::npos) << err;
    EXPECT_EQ(sysLogLines().size(), 1u);
}

}  // namespace
