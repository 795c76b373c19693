/*
 * Exercises TCPIP_Connection, a line-oriented TCP client, against FakeServer, which answers each
 * received line with a scripted FakeReply. The tests cover the error-string table, reply cutting
 * to the caller's buffer, the no-data, time-out, open and lock error codes, the counted holds that
 * keep one socket across requests, reconnection after an outage with one-time loss reporting, and
 * the offline mode. A reply is read up to its line feed. Holds taken with open() keep the socket
 * and any unread bytes between requests, while a request without a hold connects and disconnects
 * on its own. Time-outs come from a Timing set that tests shorten with setTiming(shortWaits()).
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "FakeServer.h"
#include "remote/TCPIP_Connection.h"

namespace {

// Response buffer size used by most tests: it holds at most 127 characters plus the terminator.
constexpr int kLine = 128;

// Scripted reply that sends the given bytes. The false second field differs from the `true` that
// the closing-server test uses to make the server drop the client.
FakeReply answer(const std::string& bytes) {
    return FakeReply{bytes, false};
}

// Keeps a connection's lock on another thread until released.
class LockHolder {
  public:
    // The constructor blocks until the worker thread owns the connection's lock, so the test body
    // runs with the lock held elsewhere. The same worker thread later calls myunlock(), so lock
    // and unlock happen on one thread.
    explicit LockHolder(TCPIP_Connection& c)
        : thread_([this, &c] {
              // Passing -1 makes the worker wait as long as needed, so no construction attempt
              // fails.
              c.mylock(-1);
              std::unique_lock<std::mutex> g(m_);
              held_ = true;
              cv_.notify_all();
              // The worker keeps the lock until the destructor sets release_.
              cv_.wait(g, [this] { return release_; });
              c.myunlock();
          }) {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return held_; });
    }
    // The flag is set under m_ before the notify, so the worker cannot miss the wake-up, and
    // join() returns only after myunlock() has run.
    ~LockHolder() {
        {
            const std::lock_guard<std::mutex> g(m_);
            release_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    bool release_ = false;
    // Declared last so that m_, cv_ and the flags already exist when the thread starts and its
    // lambda touches them.
    std::thread thread_;
};

}  // namespace

// Each of codes 1000 to 1011 must map to its exact text, and the codes just outside (999, 1012) as
// well as 0, negatives and 2000 must give nullptr.
TEST(TCPIP_Connection, ErrorStringsCoverExactlyItsCodes) {
    const struct {
        int code;
        const char* text;
    } table[] = {
        {1000, "TCPIP: error"},
        {1001, "TCPIP: unknown protocol"},
        {1002, "TCPIP: hostbyname() failed"},
        {1003, "TCPIP: creating socket failed"},
        {1004, "TCPIP: connecting to socket failed"},
        {1005, "TCPIP: writing to socket failed"},
        {1006, "TCPIP: reading from socket failed"},
        {1007, "TCPIP: no data on socket"},
        {1008, "TCPIP: timeout on socket"},
        {1009, "TCPIP: opening socket failed"},
        {1010, "TCPIP: internal locking error"},
        {1011, "TCPIP: select() error"},
    };
    for (const auto& row : table) {
        ASSERT_NE(TCPIP_Connection::errorString(row.code), nullptr) << row.code;
        EXPECT_STREQ(TCPIP_Connection::errorString(row.code), row.text);
    }
    for (const int other : {0, -1, -2, 999, 1012, 2000}) {
        EXPECT_EQ(TCPIP_Connection::errorString(other), nullptr) << other;
    }
}

TEST(TCPIP_Connection, CreatedUnconnectedWithItsLockName) {
    TCPIP_Connection c("127.0.0.1", 52311, true);
    EXPECT_EQ(c.sock(), -1);
    EXPECT_EQ(c.count(), 0);
    EXPECT_TRUE(c.up_and_running());
    EXPECT_TRUE(c.online());
    EXPECT_STREQ(c.host(), "127.0.0.1");
    EXPECT_EQ(c.port(), 52311);
    EXPECT_EQ(c.lockName(), "tcpip-lock-127.0.0.1-52311");
}

TEST(TCPIP_Connection, SingleDigitReplyIsOneCharacter) {
    FakeServer server([](const std::string&) { return answer("0\n"); });
    TCPIP_Connection c("127.0.0.1", server.port(), true);
    // The buffer starts with other text, so the test also proves the reply overwrote it and the
    // line feed was dropped, leaving "0".
    char resp[kLine] = "garbage";
    EXPECT_EQ(c.request("Ping\n", resp, kLine), 0);
    EXPECT_STREQ(resp, "0");
    EXPECT_EQ(server.lines(), std::vector<std::string>{"Ping"});
}

// The first reply is 200 'a' characters, but a 128-byte buffer takes only 127. Because open()
// keeps the socket, the remaining 73 'a's stay unread, and the next request returns them instead
// of "second".
TEST(TCPIP_Connection, LongReplyIsCutAndTheRestStaysOnTheConnection) {
    const std::string longLine(200, 'a');
    FakeServer server([&](const std::string& line) {
        return answer(line == "First" ? longLine + "\n" : "second\n");
    });
    TCPIP_Connection c("127.0.0.1", server.port(), true);
    ASSERT_EQ(c.open(), 0);  // one socket for both requests
    char resp[kLine];
    ASSERT_EQ(c.request("First\n", resp, kLine), 0);
    EXPECT_EQ(std::string(resp), std::string(kLine - 1, 'a'));
    ASSERT_EQ(c.request("Second\n", resp, kLine), 0);
    EXPECT_EQ(std::string(resp), std::string(200 - (kLine - 1), 'a'));
    c.close();
}

// With size 1 only the terminator fits, so resp[0] becomes '\0'. With size 2 one character fits,
// giving "1". Without a hold each request connects anew, so the second request reads a fresh
// "12345\n".
TEST(TCPIP_Connection, TinyBuffersAreTerminatedAtTheStart) {
    FakeServer server([](const std::string&) { return answer("12345\n"); });
    TCPIP_Connection c("127.0.0.1", server.port(), true);
    char resp[4] = "xyz";
    EXPECT_EQ(c.request("A\n", resp, 1), 0);
    EXPECT_EQ(resp[0], '\0');
    EXPECT_EQ(c.request("B\n", resp, 2), 0);
    EXPECT_STREQ(resp, "1");
}

// A server that closes without sending anything gives 1007 and an emptied buffer. Because no hold
// was taken, the socket is closed again afterwards.
TEST(TCPIP_Connection, ServerThatClosesGives1007) {
    FakeServer server([](const std::string&) { return FakeReply{"", true}; });
    TCPIP_Connection c("127.0.0.1", server.port(), true);
    char resp[kLine] = "x";
    EXPECT_EQ(c.request("Hello\n", resp, kLine), TCPIP_Connection::kErrNoData);
    EXPECT_STREQ(resp, "");
    EXPECT_EQ(c.count(), 0);
    EXPECT_EQ(c.sock(), -1);
}

// The reply never ends with a line feed, so the request waits out the shortened socket time-out
// and gives 1008. The upper bound checks that setTiming replaced the kSockTimeout default, and the
// bytes read so far ("par") stay in the buffer.
TEST(TCPIP_Connection, SilentServerTimesOutWith1008AndPartialTextIsKept) {
    FakeServer server([](const std::string&) { return answer("par"); });  // no line feed
    TCPIP_Connection c("127.0.0.1", server.port(), true);
    c.setTiming(shortWaits());
    char resp[kLine];
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.request("Hello\n", resp, kLine), TCPIP_Connection::kErrTimeout);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, shortWaits().socket);
    EXPECT_LT(waited, std::chrono::seconds(TCPIP_Connection::kSockTimeout));
    EXPECT_STREQ(resp, "par");
}

// Defaults are 7 s for the lock, 5 s for the socket, 9 s to connect and 2 s for the payload, and
// setTiming replaces the whole set.
TEST(TCPIP_Connection, WaitsAreSevenFiveAndNineSecondsUnlessSetOtherwise) {
    TCPIP_Connection c("127.0.0.1", 1, true);
    EXPECT_EQ(c.timing().lock, std::chrono::seconds(7));
    EXPECT_EQ(c.timing().socket, std::chrono::seconds(5));
    EXPECT_EQ(c.timing().connect, std::chrono::seconds(9));
    EXPECT_EQ(c.timing().payload, std::chrono::seconds(2));
    c.setTiming(shortWaits());
    EXPECT_EQ(c.timing().socket, shortWaits().socket);
    EXPECT_EQ(c.timing().reconnect, shortWaits().reconnect);
}

// A reply that comes after the client gave up must not be taken for the next reply.
TEST(TCPIP_Connection, AfterATimeOutTheNextRequestGetsItsOwnReply) {
    // "Slow" is answered only after kLateReply, past the client's shortened socket wait. Every
    // other line gets "<line>-reply".
    FakeServer server([](const std::string& line) {
        if (line == "Slow") return FakeReply{"", false, kLateReply, "late\n"};
        return answer(line + "-reply\n");
    });
    TCPIP_Connection c("127.0.0.1", server.port(), true);
    c.setTiming(shortWaits());
    ASSERT_EQ(c.open(), 0);  // one hold for the whole test, as the application keeps one
    char resp[kLine];
    EXPECT_EQ(c.request("Slow\n", resp, kLine), TCPIP_Connection::kErrTimeout);
    // The time-out drops the socket but keeps the hold (count 1), so the late "late\n" on the old
    // socket is never read. The next request opens a second socket, which the server's connection
    // count of 2 confirms.
    EXPECT_FALSE(c.connected());
    EXPECT_EQ(c.count(), 1);
    EXPECT_EQ(c.request("Next\n", resp, kLine), 0);
    EXPECT_STREQ(resp, "Next-reply");
    EXPECT_TRUE(c.connected());
    EXPECT_EQ(server.connections(), 2);
    c.close();
}

// A lost server is reported through takeLoss() once: it returns the code of the first failing
// request and then 0. Later failures during the same outage (1009 from request and reconnect) are
// not reported again. The hold survives, and a restarted server on the same port is reached by the
// very next request without waiting, adding exactly one connect.
TEST(TCPIP_Connection, LostServerIsReportedOnceAndItsRestartIsUsedAtOnce) {
    auto server = std::make_unique<FakeServer>([](const std::string&) { return answer("0\n"); });
    const uint16_t port = server->port();
    TCPIP_Connection c("127.0.0.1", port, true);
    c.setTiming(shortWaits());
    ASSERT_EQ(c.open(), 0);
    char resp[kLine];
    ASSERT_EQ(c.request("A\n", resp, kLine), 0);
    EXPECT_EQ(c.takeLoss(), 0);
    EXPECT_TRUE(c.connected());

    server.reset();  // killed
    const int lost = c.request("B\n", resp, kLine);
    // Whether the client saw the end of the stream before sending decides the code.
    EXPECT_TRUE(lost == TCPIP_Connection::kErrNoData || lost == TCPIP_Connection::kErrWrite ||
                lost == TCPIP_Connection::kErrRead || lost == TCPIP_Connection::kErrOpen)
        << lost;
    EXPECT_FALSE(c.connected());
    EXPECT_EQ(c.takeLoss(), lost);
    EXPECT_EQ(c.takeLoss(), 0);  // once per outage
    // With nothing listening, opening fails and both request and reconnect give 1009.
    EXPECT_EQ(c.request("C\n", resp, kLine), TCPIP_Connection::kErrOpen);
    EXPECT_EQ(c.reconnect(), TCPIP_Connection::kErrOpen);
    EXPECT_EQ(c.takeLoss(), 0);
    EXPECT_EQ(c.count(), 1);  // the application's hold outlives the outage
    const unsigned before = c.connects();

    server = std::make_unique<FakeServer>([](const std::string&) { return answer("1\n"); }, port);
    ASSERT_EQ(server->port(), port);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.request("D\n", resp, kLine), 0);
    // Less than a second shows that no reconnect delay was waited out before this request.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_STREQ(resp, "1");
    EXPECT_TRUE(c.connected());
    EXPECT_EQ(c.connects(), before + 1);
    EXPECT_EQ(c.takeLoss(), 0);

    // After a recovery, takeLoss() reports again, so a second kill produces a non-zero code once
    // more.
    server.reset();  // a second outage is reported again
    EXPECT_NE(c.request("E\n", resp, kLine), 0);
    EXPECT_NE(c.takeLoss(), 0);
    c.close();
    EXPECT_EQ(c.count(), 0);
    EXPECT_EQ(c.sock(), -1);
}

// dropConnection() closes the socket but keeps the hold, and reconnect() opens a new one without
// changing the count. A second reconnect() on a live link opens nothing, so the server sees
// exactly 2 connections.
TEST(TCPIP_Connection, ReconnectMakesADroppedLinkAnewWithoutAHold) {
    FakeServer server([](const std::string&) { return answer("0\n"); });
    TCPIP_Connection c("127.0.0.1", server.port(), true);
    c.setTiming(shortWaits());
    ASSERT_EQ(c.open(), 0);
    c.dropConnection();
    EXPECT_FALSE(c.connected());
    EXPECT_EQ(c.reconnect(), 0);
    EXPECT_TRUE(c.connected());
    EXPECT_EQ(c.count(), 1);
    EXPECT_EQ(c.reconnect(), 0);  // up already: nothing new
    char resp[kLine];
    EXPECT_EQ(c.request("A\n", resp, kLine), 0);
    EXPECT_EQ(server.connections(), 2);
    c.close();
}

// open() returns 1009 while sock() keeps the underlying cause negated, here -kErrConnect. No hold
// is counted after the failure.
TEST(TCPIP_Connection, UnreachableServerGives1009AndRemembersTheConnectFailure) {
    TCPIP_Connection c("127.0.0.1", unusedLoopbackPort(), true);
    EXPECT_EQ(c.open(), TCPIP_Connection::kErrOpen);
    EXPECT_EQ(c.sock(), -TCPIP_Connection::kErrConnect);
    EXPECT_EQ(c.count(), 0);
    char resp[kLine];
    EXPECT_EQ(c.request("X\n", resp, kLine), TCPIP_Connection::kErrOpen);
}

// An unresolvable name and a null host both give the negated host-lookup code instead of a
// descriptor.
TEST(TCPIP_Connection, CreateClientSocketRejectsUnknownHosts) {
    EXPECT_EQ(TCPIP_Connection::createClientSocket("not a host name", 1),
              -TCPIP_Connection::kErrHostLookup);
    EXPECT_EQ(TCPIP_Connection::createClientSocket(nullptr, 1), -TCPIP_Connection::kErrHostLookup);
}

// Each open() adds a hold on the same socket, and requests leave the count alone. Each close()
// removes one hold, and only the last one closes the socket. A close() at count 0 changes nothing,
// and the server sees one connection in all.
TEST(TCPIP_Connection, CountedHoldsShareOneSocket) {
    FakeServer server([](const std::string&) { return answer("0\n"); });
    TCPIP_Connection c("localhost", server.port(), true);
    ASSERT_EQ(c.open(), 0);
    const int s = c.sock();
    ASSERT_GE(s, 0);
    ASSERT_EQ(c.open(), 0);
    EXPECT_EQ(c.count(), 2);
    EXPECT_EQ(c.sock(), s);
    char resp[kLine];
    EXPECT_EQ(c.request("A\n", resp, kLine), 0);
    EXPECT_EQ(c.request("B\n", resp, kLine), 0);
    EXPECT_EQ(c.count(), 2);
    c.close();
    EXPECT_EQ(c.count(), 1);
    EXPECT_EQ(c.sock(), s);
    c.close();
    EXPECT_EQ(c.count(), 0);
    EXPECT_EQ(c.sock(), -1);
    c.close();  // one too many: nothing happens
    EXPECT_EQ(c.count(), 0);
    EXPECT_EQ(server.connections(), 1);
}

// Without a hold, each request makes and closes its own connection, so two requests mean two
// server connections and sock() returns to -1.
TEST(TCPIP_Connection, RequestsWithoutHoldConnectEachTime) {
    FakeServer server([](const std::string&) { return answer("0\n"); });
    TCPIP_Connection c("127.0.0.1", server.port(), true);
    char resp[kLine];
    EXPECT_EQ(c.request("A\n", resp, kLine), 0);
    EXPECT_EQ(c.request("B\n", resp, kLine), 0);
    EXPECT_EQ(c.sock(), -1);
    EXPECT_EQ(server.connections(), 2);
}

// shutdown() drops every hold at once and closes the socket, and from then on request() and open()
// give 1000.
TEST(TCPIP_Connection, ShutdownGivesBackHoldsAndRefusesLater) {
    FakeServer server([](const std::string&) { return answer("0\n"); });
    TCPIP_Connection c("127.0.0.1", server.port(), true);
    ASSERT_EQ(c.open(), 0);
    ASSERT_EQ(c.open(), 0);
    c.shutdown();
    EXPECT_FALSE(c.up_and_running());
    EXPECT_EQ(c.count(), 0);
    EXPECT_EQ(c.sock(), -1);
    char resp[kLine];
    EXPECT_EQ(c.request("A\n", resp, kLine), TCPIP_Connection::kErrError);
    EXPECT_EQ(c.open(), TCPIP_Connection::kErrError);
}

// With the third constructor argument false the connection is offline. Requests report success
// without touching the buffer, open() sets sock() to 0, sendBytes() succeeds, and close() sets it
// back to -1.
TEST(TCPIP_Connection, OfflineRequestsSucceedAndLeaveTheBuffer) {
    TCPIP_Connection c("nowhere", 1, false);
    char resp[kLine] = "untouched";
    EXPECT_EQ(c.request("A\n", resp, kLine), 0);
    EXPECT_STREQ(resp, "untouched");
    EXPECT_EQ(c.open(), 0);
    EXPECT_EQ(c.sock(), 0);
    EXPECT_EQ(c.sendBytes("x", 1), 0);
    c.close();
    EXPECT_EQ(c.sock(), -1);
}

// mylock(0) only tries once, and the same thread may take the lock again, needing one myunlock()
// per mylock(). While another thread holds it, both 0 and a 0.05 wait fail. After the holder
// releases, -1 waits until the lock is free and succeeds.
TEST(TCPIP_Connection, MylockWaitsAccordingToItsArgument) {
    TCPIP_Connection c("127.0.0.1", 1, true);
    EXPECT_TRUE(c.mylock(0));
    EXPECT_TRUE(c.mylock(0));  // recursive
    c.myunlock();
    c.myunlock();
    {
        LockHolder other(c);
        EXPECT_FALSE(c.mylock(0));
        EXPECT_FALSE(c.mylock(0.05));
    }
    EXPECT_TRUE(c.mylock(-1));
    c.myunlock();
}

// With another thread holding the lock and a 200 ms lock wait, open() gives 1010 only after at
// least that wait, counts no hold and never connects.
TEST(TCPIP_Connection, LockHeldLongerThanTheLockTimeOutGives1010) {
    FakeServer server([](const std::string&) { return answer("0\n"); });
    TCPIP_Connection c("127.0.0.1", server.port(), true);
    TCPIP_Connection::Timing waits = shortWaits();
    waits.lock = std::chrono::milliseconds(200);
    c.setTiming(waits);
    LockHolder other(c);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.open(), TCPIP_Connection::kErrLock);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, waits.lock);
    EXPECT_EQ(c.count(), 0);
    EXPECT_EQ(server.connections(), 0);  // no I/O without the lock
}

// sendBytes() gives 1005 when no socket is open, and succeeds once open() has connected one.
TEST(TCPIP_Connection, SendBytesNeedsAConnectedSocket) {
    FakeServer server([](const std::string&) { return answer("0\n"); });
    TCPIP_Connection c("127.0.0.1", server.port(), true);
    EXPECT_EQ(c.sendBytes("Ping\n", 5), TCPIP_Connection::kErrWrite);
    ASSERT_EQ(c.open(), 0);
    EXPECT_EQ(c.sendBytes("Ping\n", 5), 0);
    c.close();
}
