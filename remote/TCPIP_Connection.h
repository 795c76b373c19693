// A counted, lock-guarded client connection to one TCP server.
//
// Several users (the camera and the filter wheel, from several threads) share one
// connection: each takes a hold with open() and gives it back with close(); the socket is
// made at the first hold and closed when the last hold is given back. A request is one
// text line sent and one text line received under the recursive lock, with a time-out on
// the lock (7 s), on every byte received (5 s) and on the connect (9 s).
//
// A stream that failed in the middle of an exchange (a time-out, a lost peer, a short
// payload) is out of step: what arrives next may belong to an earlier request. Such a
// socket is closed at once; the holds stay, and the next open() or request() connects
// anew (a held link that was lost reconnects with a shorter, bounded connect). The first
// failure of each outage is kept for takeLoss(), so the user hears of it once.
//
// Every operation returns an int code, 0 for success; nothing throws.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

class TCPIP_Connection {
  public:
    // Result codes of this class; errorString() knows exactly these.
    static constexpr int kErrError = 1000;            // open after shutdown
    static constexpr int kErrUnknownProtocol = 1001;  // "tcp" protocol look-up failed
    static constexpr int kErrHostLookup = 1002;       // host look-up failed
    static constexpr int kErrCreateSocket = 1003;     // socket() failed
    static constexpr int kErrConnect = 1004;          // connect failed
    static constexpr int kErrWrite = 1005;            // sending failed
    static constexpr int kErrRead = 1006;             // receiving failed
    static constexpr int kErrNoData = 1007;           // the server closed the connection
    static constexpr int kErrTimeout = 1008;          // no byte within the socket time-out
    static constexpr int kErrOpen = 1009;             // open could not make the socket
    static constexpr int kErrLock = 1010;             // the lock was not obtained in time
    static constexpr int kErrSelect = 1011;           // waiting for data failed
    static constexpr int kFirstError = kErrError;
    static constexpr int kLastError = kErrSelect;

    static constexpr int kLockTimeout = 7;            // seconds to wait for the lock
    static constexpr int kSockTimeout = 5;            // seconds to wait for each response byte
    static constexpr int kConnectTimeout = 9;         // seconds a connect may take
    static constexpr int kReconnectTimeoutMs = 3000;  // a held link's connect after a loss
    static constexpr int kPayloadWaitMs = 2000;       // wait for each chunk of a raw payload
    static constexpr int kConnectAttempts = 3;        // connect tries before giving up
    static constexpr char kTerminator = '\n';         // ends a response line

    // Every wait of the connection; the defaults are the constants above. Tests make
    // them short.
    struct Timing {
        std::chrono::milliseconds lock{std::chrono::seconds(kLockTimeout)};
        std::chrono::milliseconds socket{std::chrono::seconds(kSockTimeout)};
        std::chrono::milliseconds connect{std::chrono::seconds(kConnectTimeout)};
        std::chrono::milliseconds reconnect{kReconnectTimeoutMs};
        std::chrono::milliseconds payload{kPayloadWaitMs};
    };

    // Makes no connection. The host text is copied.
    TCPIP_Connection(const char* host, int port, bool online);
    virtual ~TCPIP_Connection();
    TCPIP_Connection(const TCPIP_Connection&) = delete;
    TCPIP_Connection& operator=(const TCPIP_Connection&) = delete;

    // The message text of one of this class's codes, or nullptr for any other code.
    static const char* errorString(int code);

    // A connected, blocking IPv4 stream socket (>= 0), or -1001 .. -1004. The connect
    // gives up after `connectTimeoutMs`.
    static int createClientSocket(const char* host, uint16_t port,
                                  int connectTimeoutMs = kConnectTimeout * 1000);

    // Takes the recursive lock: seconds > 0 waits at most that long, < 0 waits without
    // limit, 0 tries once. True when the lock is now held; give it back with myunlock().
    bool mylock(double seconds);
    void myunlock();

    // Takes one hold, connecting when it is the first. 1000 after shutdown(), 1010 when
    // the lock is not obtained within `seconds`, 1009 when the socket cannot be made.
    int open(int seconds);
    int open();
    // Gives back one hold; the last one closes the socket.
    void close();

    // Sends `req` (one line ending in a line feed) and reads one response line of at
    // most max - 1 bytes into `resp`, NUL-terminated where reading stopped.
    int request(const char* req, char* resp, int max);

    // Closes the socket at once because its stream can no longer be trusted; the holds
    // stay, and the next open() or request() connects anew.
    void dropConnection();

    // Sends raw bytes on the held connection (takes neither hold nor lock).
    int sendBytes(const void* bytes, uint64_t size);

    // Gives back every hold; afterwards open() always returns 1000.
    void shutdown();

    // True while a socket is up (offline: while held). False after a loss until a request
    // or reconnect() has made a new one.
    bool connected() const { return sock_.load() >= 0; }
    // Connects now when the socket is down or the server has closed it (a bounded
    // connect): 0 when connected afterwards, else the code open() gives. Takes no lasting
    // hold. A held link that cannot be connected counts as lost (takeLoss()).
    int reconnect();
    // The failure that began the current or last outage, once; 0 when there is none to
    // report. Set again only after the link has been up in between.
    int takeLoss();
    // Successful connects so far: a change tells that a new server session began.
    unsigned connects() const { return connects_.load(); }

    void setTiming(const Timing& timing);
    Timing timing() const;

    bool online() const { return online_; }
    bool up_and_running() const { return up_and_running_.load(); }
    const char* host() const { return host_.c_str(); }
    int port() const { return port_; }
    int sock() const { return sock_.load(); }
    int count() const { return count_.load(); }
    const std::string& lockName() const { return lockName_; }

  protected:
    const std::string host_;
    const int port_;
    const bool online_;
    const char terminator_ = kTerminator;
    std::recursive_timed_mutex lock_;
    const std::string lockName_;
    std::atomic<int> lockTimeoutMs_{kLockTimeout * 1000};
    std::atomic<int> sockTimeoutMs_{kSockTimeout * 1000};
    std::atomic<int> connectTimeoutMs_{kConnectTimeout * 1000};
    std::atomic<int> reconnectTimeoutMs_{kReconnectTimeoutMs};
    std::atomic<int> payloadWaitMs_{kPayloadWaitMs};
    // Socket descriptor; -1 when none; after a failed connect the negative code of
    // createClientSocket(). Atomic because accessors may read it outside the lock.
    std::atomic<int> sock_{-1};
    std::atomic<int> count_{0};
    std::atomic<bool> up_and_running_{true};
    std::mutex stateMutex_;  // guards up_and_running_ transitions, separate from lock_
    std::atomic<unsigned> connects_{0};
    std::atomic<int> loss_{0};           // the outage's first failure, until taken
    std::atomic<bool> lossKept_{false};  // this outage's failure was kept already
    bool restoring_ = false;             // inside linkRestored(); only under lock_

    int openWithin(double seconds);
    // Seconds for mylock() from the lock time-out.
    double lockSeconds() const { return lockTimeoutMs_.load() / 1000.0; }
    // True when the server has closed the socket (or it failed) while nobody asked.
    bool closedByPeer() const;
    // Waits until the socket is readable: 0 ready, 1008 timed out, 1011 failed.
    int waitReadable(int timeoutMs) const;
    // request() whose reply may take `extraMs` longer to begin (the server waits first).
    int requestLine(const char* req, char* resp, int max, int extraMs);
    // Keeps `code` as the outage's failure unless one is kept already.
    void keepLoss(int code);
    // Called under the lock right after a held link that was lost is connected again,
    // before the request that needed it; a subclass puts back its server-side state.
    virtual void linkRestored() {}
};
