/*
 * Writes timestamped lines to a log file whose name follows the current hour, day or week, keeps
 * the latest messages in a ring for an on-screen table, and forwards notices. The constructor
 * fixes the folder and base name and opens the first file through setLogfile, which writes the
 * path and a build line into it; changeLogfile, driven by the timer that setAutoChange creates on
 * the GUI thread, switches files when logfileName yields a new name. fileLock_ guards the file and
 * its path, messageLock_ guards the ring and display hooks, and one static lock guards the test
 * clock and timer interval.
 */
#include "support/Logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <cctype>

#include "support/BuildInfo.h"
#include "support/GuiThread.h"
#include "support/Notice.h"
#include "support/Ylaunch.h"
#include "support/Ysyslog.h"
#include "support/Yutil.h"

namespace {

constexpr int kSecondsPerHour = 3600;
constexpr int kMillisPerSecond = 1000;
constexpr size_t kStampBytes = 32;
constexpr mode_t kLogFileMode = 0644;
constexpr mode_t kSharedLogFileMode = 0666;  // every user appends to a shared log
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// These function-local statics are shared by every Logger, so a test's clock or interval applies
// to all instances; they are read and written under clockLock().
std::mutex& clockLock() {
    static std::mutex lock;
    return lock;
}

std::function<time_t()>& testClock() {
    static std::function<time_t()> clock;
    return clock;
}

int& autoChangeIntervalMs() {
    static int interval = Logger::kAutoChangeSeconds * kMillisPerSecond;
    return interval;
}

std::string withoutLineBreaks(const char* text) {
    std::string line = text != nullptr ? text : "";
    std::replace(line.begin(), line.end(), '\r', ' ');
    std::replace(line.begin(), line.end(), '\n', ' ');
    return line;
}

std::string lowerCase(std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

std::string format(const char* pattern, const struct tm& when) {
    char buffer[kStampBytes];
    // strftime returns 0 when the result does not fit in 32 bytes, which gives an empty string
    // here.
    const size_t n = std::strftime(buffer, sizeof buffer, pattern, &when);
    return std::string(buffer, n);
}

}  // namespace

Logger::Logger(const char* base, bool useShared, int period, bool useUT, const char* folder,
               int offset)
    : exec_(astrelle::build::kExecutable),
      build_(astrelle::build::kBuild),
      version_(astrelle::build::kVersion),
      sharedPath_(useShared),
      period_(period),
      offset_(offset) {
    // Without a base name, the executable name in lower case is used.
    baseName_ = base != nullptr ? std::string(base) : lowerCase(exec_);
    mesgArray_.reserve(kRingSize);
    timeArray_.reserve(kRingSize);
    showUT_ = useUT;
    folder_ = useShared ? YsharedFolder() + "/Logs/" + exec_
                        : YxdgFolder("XDG_STATE_HOME", ".local/state") + "/" + exec_;
    if (folder != nullptr) folder_ += std::string("/") + folder;
    setLogfile(logfileName());
}

Logger::Logger(const char* base, bool useUT, const char* folder)
    : Logger(base, false, kWeekly, useUT, folder, kDefaultOffsetHours) {}

Logger::~Logger() {
    // alive_ is reset first, so a setAutoChange lambda still queued does nothing; the timer is
    // then deleted on the GUI thread, and this waits for that.
    alive_.reset();
    if (timer_ != nullptr) {
        QTimer* timer = timer_;
        timer_ = nullptr;
        GuiThread::run([timer] { delete timer; });
    }
    close();
}

std::string Logger::logfileName() const {
    time_t t = now();
    // Weekly is used for any period other than hourly or daily; %W counts weeks that start on
    // Monday.
    const char* pattern = "%Y_%W";
    if (period_ == kHourly) {
        pattern = "%Y_%m_%d_%H";
    } else {
        // Daily and weekly names are computed offset_ hours earlier, so the file changes at that
        // hour instead of midnight; e.g. with offset 12, a line at 09:00 on the 5th still goes to
        // the 4th's file.
        t -= static_cast<time_t>(offset_) * kSecondsPerHour;
        if (period_ == kDaily) pattern = "%Y_%m_%d";
    }
    struct tm local {};
    localtime_r(&t, &local);
    return folder_ + "/" + baseName_ + format(pattern, local) + ".log";
}

void Logger::setLogfile(const std::string& path) {
    const size_t slash = path.rfind('/');
    // slash > 0 skips a path whose only slash is the leading one, where there is no folder to
    // create.
    if (slash != std::string::npos && slash > 0) YmakeDir(path.substr(0, slash).c_str(), true);
    {
        std::lock_guard<std::mutex> guard(fileLock_);
        // Only the name changes here; append opens the new file when the next line comes.
        if (file_ != nullptr) std::fclose(file_);
        file_ = nullptr;
        logfile_ = path;
    }
    // With file set, message writes the new path into the new file and also shows it; the build
    // line goes only to the file.
    message(path.c_str(), true);
    const std::string buildLine = "build= " + build_ + " (" + version_ + ")";
    append(buildLine.c_str());
    if (sharedPath_) YsetPermissions(path.c_str(), 6, 6, 6);
}

void Logger::setField(QObject* field) {
    std::lock_guard<std::mutex> guard(messageLock_);
    field_ = field;
}

void Logger::setTable(std::function<void()> reloadData) {
    std::lock_guard<std::mutex> guard(messageLock_);
    reloadTable_ = std::move(reloadData);
}

void Logger::setAutoChange(bool on) {
    // The change runs later on the GUI thread; it does nothing if this logger is gone by then.
    const std::weak_ptr<int> alive = alive_;
    // The old timer is deleted before any new one is made, so repeated calls leave at most one;
    // with on false, the current timer is just removed.
    GuiThread::post([this, on, alive] {
        if (alive.expired()) return;
        delete timer_;
        timer_ = nullptr;
        if (!on || QCoreApplication::instance() == nullptr) return;
        timer_ = new QTimer();
        QObject::connect(timer_, &QTimer::timeout, [this] { fireTimer(); });
        int interval = 0;
        {
            std::lock_guard<std::mutex> guard(clockLock());
            interval = autoChangeIntervalMs();
        }
        timer_->start(interval);
    });
}

void Logger::fireTimer() {
    changeLogfile();
}

bool Logger::changeLogfile() {
    const std::string name = logfileName();
    // When the name is unchanged, the current file is kept and false is returned.
    if (name == logfile()) return false;
    setLogfile(name);
    return true;
}

void Logger::addMessage(const char* text) {
    const std::string line = withoutLineBreaks(text);
    QObject* field = nullptr;
    {
        std::lock_guard<std::mutex> guard(messageLock_);
        field = field_;
    }
    if (field != nullptr) YsetText(field, line.c_str());  // no lock held while waiting

    std::function<void()> reload;
    {
        std::lock_guard<std::mutex> guard(messageLock_);
        // Without a table hook, nothing enters the ring, so numberOfRows stays 0.
        if (!reloadTable_) return;
        const time_t t = now();
        struct tm when {};
        if (showUT_) {
            gmtime_r(&t, &when);
        } else {
            localtime_r(&t, &when);
        }
        const std::string stamp = format("%H:%M:%S", when);
        // Until the ring is full, rows are appended; after that, mesgHead_ points at the oldest
        // row, which is overwritten, and the head wraps at kRingSize.
        const size_t head = static_cast<size_t>(mesgHead_);
        if (mesgArray_.size() > head) {
            mesgArray_[head] = line;
            timeArray_[head] = stamp;
        } else {
            mesgArray_.push_back(line);
            timeArray_.push_back(stamp);
        }
        mesgHead_ = (mesgHead_ + 1) % kRingSize;
        reload = reloadTable_;
    }
    // reload is copied under the lock and posted after the lock is released, so the table reads
    // the ring later on the GUI thread.
    GuiThread::post(std::move(reload));
}

// A negative level only writes to the file (when file is set); level 0 also shows the line in the
// field and table; a positive level also opens a notice. With suppress, the same text as last time
// opens no new notice unless time is positive.
void Logger::message(const char* text, int level, int time, bool file, bool suppress) {
    if (text == nullptr) return;
    if (file) append(text);
    if (level < 0) return;
    addMessage(text);
    if (level == 0) return;
    if (suppress) {
        std::lock_guard<std::mutex> guard(lastTextLock_);
        if (lastText_ && time <= 0 && *lastText_ == text) return;
        lastText_ = text;
    }
    Notice::openNotice(text, exec_.c_str(), time, level);
}

// The shorter overloads fill in time 0, no file write and no suppression for whatever they leave
// out.
void Logger::message(const char* text, int level, int time, bool file) {
    message(text, level, time, file, false);
}
void Logger::message(const char* text, int level, int time) {
    message(text, level, time, false, false);
}
void Logger::message(const char* text, int level, bool file) {
    message(text, level, 0, file, false);
}
void Logger::message(const char* text, bool file) {
    message(text, 0, 0, file, false);
}
void Logger::message(const char* text, int level) {
    message(text, level, 0, false, false);
}
void Logger::message(const char* text) {
    message(text, 0, 0, false, false);
}

void Logger::append(const char* text) {
    append(text, nullptr);
}

void Logger::append(const char* text, LogLines* array) {
    const std::string line = withoutLineBreaks(text);
    std::string entry;
    {
        std::lock_guard<std::mutex> guard(fileLock_);
        if (file_ == nullptr) {
            // A shared log lies in a folder every user may write: never follow a link there.
            const int flags =
                O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (sharedPath_ ? O_NOFOLLOW : 0);
            const int fd =
                ::open(logfile_.c_str(), flags, sharedPath_ ? kSharedLogFileMode : kLogFileMode);
            if (fd >= 0) {
                // The descriptor becomes a stdio stream; if fdopen fails, the descriptor is
                // closed.
                file_ = fdopen(fd, "a");
                if (file_ == nullptr) ::close(fd);
            }
        }
        // When the file cannot be opened, the failure goes to the system log and the line is
        // dropped, also from array.
        if (file_ == nullptr) {
            YsysLog("cannot open file '%s'", logfile_.c_str());
            return;
        }
        const std::string stamp = lineStamp(now());
        std::fprintf(file_, "%s %s\n", stamp.c_str(), line.c_str());
        // kCloseEachLine reopens the file for every line; kFlushEachLine keeps it open but flushes
        // each line.
        if (mode_ == kCloseEachLine) {
            std::fclose(file_);
            file_ = nullptr;
        } else if (mode_ == kFlushEachLine) {
            std::fflush(file_);
        }
        if (array != nullptr) entry = stamp + " " + line;
    }
    if (array != nullptr) {
        std::lock_guard<std::mutex> guard(array->lock);
        array->lines.push_back(std::move(entry));
    }
}

void Logger::sync() {
    std::lock_guard<std::mutex> guard(fileLock_);
    if (file_ != nullptr) std::fflush(file_);
}

void Logger::close() {
    std::lock_guard<std::mutex> guard(fileLock_);
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

int Logger::numberOfRows() const {
    std::lock_guard<std::mutex> guard(messageLock_);
    return static_cast<int>(mesgArray_.size());
}

std::string Logger::cell(int row, int column) const {
    std::lock_guard<std::mutex> guard(messageLock_);
    const int count = static_cast<int>(mesgArray_.size());
    if (row < 0 || row >= count) return std::string();
    // Row 0 is the newest message. Before the ring wraps, with 5 rows and mesgHead_ 5, row 0 maps
    // to index 4 and row 4 to index 0; after it wraps, with mesgHead_ 2, row 3 maps to kRingSize −
    // 2.
    int index = mesgHead_ - row - 1;
    if (row >= mesgHead_) index += kRingSize;
    if (index < 0 || index >= count) return std::string();
    if (column == 0) return timeArray_[static_cast<size_t>(index)];
    if (column == 1) return mesgArray_[static_cast<size_t>(index)];
    return std::string();
}

std::string Logger::logfile() const {
    std::lock_guard<std::mutex> guard(fileLock_);
    return logfile_;
}

void Logger::setClockForTests(std::function<time_t()> clock) {
    std::lock_guard<std::mutex> guard(clockLock());
    testClock() = std::move(clock);
}

void Logger::setAutoChangeIntervalForTests(int milliseconds) {
    std::lock_guard<std::mutex> guard(clockLock());
    autoChangeIntervalMs() =
        milliseconds > 0 ? milliseconds : kAutoChangeSeconds * kMillisPerSecond;
}

time_t Logger::now() {
    std::function<time_t()> clock;
    {
        std::lock_guard<std::mutex> guard(clockLock());
        clock = testClock();
    }
    // Without a test clock, the system time is used.
    return clock ? clock() : std::time(nullptr);
}

std::string Logger::lineStamp(time_t t) const {
    struct tm when {};
    if (showUT_) {
        gmtime_r(&t, &when);
    } else {
        localtime_r(&t, &when);
    }
    char buffer[kStampBytes];
    // Month names come from the table, not the locale, so stamps read the same everywhere, e.g.
    // "Mar 05 14:07:09".
    std::snprintf(buffer, sizeof buffer, "%s %02d %02d:%02d:%02d", kMonths[when.tm_mon % 12],
                  when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
    return buffer;
}
