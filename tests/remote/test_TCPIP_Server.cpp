/*
 * Exercises TCPIP_Server, which accepts TCP clients and hands each received packet to a
 * TCPIP_ServerDelegate. The delegate's answer decides what happens next: a string is sent back, an
 * empty string closes the client, and no value leaves the socket open for the delegate to own.
 * RecordingDelegate records every call under a mutex so tests can wait for calls made on server
 * threads, while Client is a raw socket with a receive time-out, so a failing server ends a test
 * instead of hanging it. The tests also cover the server's error codes, stop/start cycles and the
 * bind address.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FakeServer.h"
#include "remote/TCPIP_Connection.h"
#include "remote/TCPIP_Server.h"

namespace {

// Upper bound for waiting on delegate calls and default client receive wait.
constexpr auto kPatience = std::chrono::seconds(10);

// Records every call; answers "ok:<text>" unless told otherwise.
class RecordingDelegate : public TCPIP_ServerDelegate {
  public:
    // When set, every call is answered with this text instead of "ok:<text>".
    std::optional<std::string> reply{};  // set: this answer for every call
    // Runs on a server thread: records text, peer address and socket under m_ and wakes
    // waitForCalls(). With keepSockets() in effect it returns no value, which hands the socket to
    // the delegate.
    std::optional<std::string> tcpip_handler(const char* text, const char* from,
                                             int socket) override {
        const std::lock_guard<std::mutex> g(m_);
        texts_.emplace_back(text);
        from_ = from;
        lastSocket_ = socket;
        cv_.notify_all();
        if (keepSocket_) return std::nullopt;
        return reply ? *reply : "ok:" + std::string(text);
    }
    // Returns false if fewer than n calls arrived within kPatience.
    bool waitForCalls(size_t n) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, kPatience, [&] { return texts_.size() >= n; });
    }
    std::vector<std::string> texts() {
        const std::lock_guard<std::mutex> g(m_);
        return texts_;
    }
    std::string from() {
        const std::lock_guard<std::mutex> g(m_);
        return from_;
    }
    int lastSocket() {
        const std::lock_guard<std::mutex> g(m_);
        return lastSocket_;
    }
    void keepSockets() { keepSocket_ = true; }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> texts_;
    std::string from_;
    int lastSocket_ = -1;
    bool keepSocket_ = false;
};

// A plain client socket with a receive time-out, so a broken server fails the test
// instead of hanging it.
class Client {
  public:
    // SO_RCVTIMEO makes recv() give up after `patience` seconds. A failed connect is only recorded
    // in connected_, so tests can assert on it.
    explicit Client(uint16_t port, time_t patience = 10)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        timeval tv{patience, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }
    // MSG_NOSIGNAL turns a send on a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    void send(const std::string& s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    // Reads exactly n bytes, or fewer when the peer closes or the wait times out.
    std::string receive(size_t n) {
        std::string out;
        char buf[256];
        while (out.size() < n) {
            // Asking for at most the bytes still missing leaves any later data unread in the
            // socket.
            const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) break;
            out.append(buf, static_cast<size_t>(got));
        }
        return out;
    }
    // True when the peer closed the connection (end of stream).
    bool closedByPeer() {
        char c;
        return ::recv(fd_, &c, 1, 0) == 0;
    }

  private:
    int fd_;
    bool connected_ = false;
};

// Port 0 lets the system choose a free port, read back through boundPort(). The delegate is
// declared first so that it outlives the server that points to it.
struct ServerFixture : ::testing::Test {
    RecordingDelegate delegate;
    TCPIP_Server server{0, &delegate};

    void SetUp() override {
        ASSERT_EQ(server.start(), 0);
        ASSERT_GT(server.boundPort(), 0);
    }
};

}  // namespace

// Codes 1012 to 1015 are the server's own, lower codes such as 1007 still resolve through the
// shared table, and 1016 and 999 give nullptr.
TEST(TCPIP_Server, ErrorStringsAddFourCodesToTheConnectionTable) {
    EXPECT_STREQ(TCPIP_Server::errorString(1012), "TCPIP: starting server failed");
    EXPECT_STREQ(TCPIP_Server::errorString(1013), "TCPIP: gethostname() failed");
    EXPECT_STREQ(TCPIP_Server::errorString(1014), "TCPIP: bind() failed");
    EXPECT_STREQ(TCPIP_Server::errorString(1015), "TCPIP: listen() failed");
    EXPECT_STREQ(TCPIP_Server::errorString(1007), "TCPIP: no data on socket");
    EXPECT_EQ(TCPIP_Server::errorString(1016), nullptr);
    EXPECT_EQ(TCPIP_Server::errorString(999), nullptr);
}

TEST_F(ServerFixture, EachPacketIsOneDelegateCallAndItsReplyGoesBack) {
    Client c(server.boundPort());
    ASSERT_TRUE(c.connected());
    c.send("first");
    // Receiving exactly 8 bytes ("ok:" plus "first") shows each send became one delegate call with
    // its own reply.
    EXPECT_EQ(c.receive(8), "ok:first");
    c.send("second");
    EXPECT_EQ(c.receive(9), "ok:second");
    ASSERT_TRUE(delegate.waitForCalls(2));
    EXPECT_EQ(delegate.texts(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(delegate.from(), "127.0.0.1");
}

// An empty reply makes the server close the client, which the client sees as end of stream.
TEST_F(ServerFixture, EmptyReplyClosesTheClient) {
    delegate.reply = "";
    Client c(server.boundPort());
    c.send("bye");
    EXPECT_TRUE(c.closedByPeer());
}

TEST_F(ServerFixture, NoReplyHandsTheSocketToTheDelegate) {
    delegate.keepSockets();
    Client c(server.boundPort());
    c.send("take it");
    ASSERT_TRUE(delegate.waitForCalls(1));
    const int s = delegate.lastSocket();
    // The socket handed over is still open, so the delegate can write on it. Closing it here is
    // what ends the client's stream.
    ASSERT_EQ(::send(s, "mine\n", 5, MSG_NOSIGNAL), 5);  // still open: the delegate owns it
    EXPECT_EQ(c.receive(5), "mine\n");
    ::close(s);
    EXPECT_TRUE(c.closedByPeer());
}

// Client b is answered while a is also connected, so one open client does not block the other.
TEST_F(ServerFixture, ClientsAreServedSideBySide) {
    Client a(server.boundPort());
    Client b(server.boundPort());
    b.send("from b");
    a.send("from a");
    EXPECT_EQ(b.receive(9), "ok:from b");
    EXPECT_EQ(a.receive(9), "ok:from a");
}

TEST_F(ServerFixture, StopEndsTheAcceptLoopAndStartListensAgain) {
    EXPECT_EQ(server.stop(), 0);
    {
        // The old socket may still take the connection into its backlog, but nobody
        // accepts it any more: no answer comes.
        Client late(server.boundPort(), 1);
        // The one-second patience bounds the wait. The empty result means nothing was accepted or
        // answered, and the delegate saw no call.
        late.send("late");
        EXPECT_EQ(late.receive(7), "");
    }
    EXPECT_TRUE(delegate.texts().empty());
    ASSERT_EQ(server.start(), 0);
    Client again(server.boundPort());
    again.send("again");
    EXPECT_EQ(again.receive(8), "ok:again");
}

// Binding a port already taken by `first` makes start() return 1012 while sock() keeps the negated
// bind code. The failure is also written to stderr with errno.
TEST(TCPIP_Server, PortInUseGives1012AndKeepsTheBindCode) {
    RecordingDelegate delegate;
    TCPIP_Server first(0, &delegate);
    ASSERT_EQ(first.start(), 0);
    TCPIP_Server second(first.boundPort(), &delegate);
    testing::internal::CaptureStderr();
    EXPECT_EQ(second.start(), TCPIP_Server::kErrStart);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(second.sock(), -TCPIP_Server::kErrBind);
    EXPECT_NE(err.find("+[TCPIP_Server createServerSocket:]: bind() failed, errno="),
              std::string::npos)
        << err;
}

// stop() wakes the accept loop by connecting to the server's own port. With no listener there,
// that connection fails and its 1009 is returned.
TEST(TCPIP_Server, StopWithoutListenerReportsTheConnectionCode) {
    RecordingDelegate delegate;
    TCPIP_Server never(unusedLoopbackPort(), &delegate);
    EXPECT_EQ(never.stop(), TCPIP_Connection::kErrOpen);
}

namespace {

// Returns the local IPv4 address of a socket in dotted form, or "?" if getsockname() fails.
std::string boundAddress(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "?";
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

}  // namespace

TEST(TCPIP_Server, ListensOnLoopbackUnlessToldOtherwise) {
    RecordingDelegate delegate;
    TCPIP_Server local(0, &delegate);
    ASSERT_EQ(local.start(), 0);
    EXPECT_EQ(boundAddress(local.sock()), "127.0.0.1");

    // Another address (still on this machine): stopping wakes the loop through it.
    TCPIP_Server other(0, &delegate, "127.0.0.2");
    ASSERT_EQ(other.start(), 0);
    EXPECT_EQ(boundAddress(other.sock()), "127.0.0.2");
    EXPECT_EQ(other.stop(), 0);

    TCPIP_Server nowhere(0, &delegate, "not an address");
    EXPECT_EQ(nowhere.start(), TCPIP_Server::kErrStart);
    EXPECT_EQ(nowhere.sock(), -TCPIP_Server::kErrBind);
}
