// Time-stamped log lines in a file that changes name with the calendar, a ring of the
// latest messages, and notices for messages with a positive level.
//
// Files: <folder>/<base><stamp>.log, where folder is $XDG_STATE_HOME/Astrelle (default
// ~/.local/state/Astrelle; with useShared YsharedFolder()/Logs/Astrelle), plus "/<folder
// argument>" when one is given, and base defaults to the executable name in lower case.
// Stamp: "%Y_%m_%d_%H" (period 3, hourly), "%Y_%m_%d" (period 2, daily), otherwise
// "%Y_%W" (weekly, Monday-based weeks); daily and weekly stamps are taken `offset` hours
// earlier (default 9: a night stays in one file), always in local time.
// Lines: "%b %d %H:%M:%S text" (UT when showUT is set), line breaks in the text made blanks.
#pragma once

#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QObject;
class QTimer;

// Lines collected by append(text, array), guarded by their own lock.
struct LogLines {
    std::mutex lock;
    std::vector<std::string> lines;
};

class Logger {
  public:
    static constexpr int kRingSize = 128;
    static constexpr int kDefaultOffsetHours = 9;
    static constexpr int kAutoChangeSeconds = 60;
    enum Period { kWeekly = 1, kDaily = 2, kHourly = 3 };
    enum Mode { kCloseEachLine = 0, kFlushEachLine = 1 };

    // The full form; the shorter forms of the same order take the defaults shown.
    explicit Logger(const char* base = nullptr, bool useShared = false, int period = kWeekly,
                    bool useUT = false, const char* folder = nullptr,
                    int offset = kDefaultOffsetHours);
    // The form the application uses: not shared, weekly, offset 9.
    Logger(const char* base, bool useUT, const char* folder);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // The path the log file should have now.
    std::string logfileName() const;
    // Switches to `path` and writes its header lines (the path, "build= <build> (<version>)").
    void setLogfile(const std::string& path);
    // Attaches the one-line message field (its "text" property; null detaches).
    void setField(QObject* field);
    // Attaches a message table: `reloadData` is called on the GUI thread whenever the ring
    // changed; the table reads rows through numberOfRows() and cell(). Empty detaches.
    void setTable(std::function<void()> reloadData);
    // Starts (true) or stops the 60-second check that switches files when the period ends.
    // Runs on the GUI thread as a QTimer; without a Qt application there is no timer.
    void setAutoChange(bool on);
    // The check's callback.
    void fireTimer();
    // Switches to logfileName() when it differs from the current file; true when switched.
    bool changeLogfile();
    // Shows the text in the message field and adds it to the ring (when a table is attached).
    void addMessage(const char* text);

    // The general message: file: also append to the log file; level < 0: file only;
    // level 0: also the ring; level > 0: also a notice (title: the executable name,
    // closing after `time` seconds, 0 = never) with that level's icon. With `suppress`,
    // a notice that would stay open (time <= 0) is not raised again for the same text.
    void message(const char* text, int level, int time, bool file, bool suppress);
    void message(const char* text, int level, int time, bool file);
    void message(const char* text, int level, int time);
    void message(const char* text, int level, bool file);
    void message(const char* text, bool file);
    void message(const char* text, int level);
    void message(const char* text);

    // Writes one line to the log file. A file that cannot be opened costs one line
    // "cannot open file '<path>'" in the system log; the next line tries again.
    void append(const char* text);
    // Same, and adds "<stamp> <text>" to `array` when the line was written.
    void append(const char* text, LogLines* array);
    void sync();
    void close();

    // The message ring, newest first (data source of a message table).
    int numberOfRows() const;
    // Column 0: time stamp, 1: text; empty for any other column or a row out of range.
    std::string cell(int row, int column) const;

    std::string logfile() const;
    bool showUT() const { return showUT_; }
    void setShowUT(bool on) { showUT_ = on; }
    int mode() const { return mode_; }
    void setMode(int mode) { mode_ = mode; }

    // Test hook: the clock every logger reads (seconds since 1970); empty restores time().
    static void setClockForTests(std::function<time_t()> clock);
    // Test hook: the interval of the automatic file check, in milliseconds (<= 0: 60 s).
    static void setAutoChangeIntervalForTests(int milliseconds);

  private:
    static time_t now();
    // "%b %d %H:%M:%S" in UT or local time, with English month names whatever the locale.
    std::string lineStamp(time_t t) const;

    std::string exec_, build_, version_, baseName_, folder_;
    std::optional<std::string> lastText_;
    mutable std::mutex messageLock_;  // ring, field, table
    mutable std::mutex fileLock_;     // file_, logfile_
    std::mutex lastTextLock_;         // lastText_
    QObject* field_ = nullptr;
    std::function<void()> reloadTable_;
    std::vector<std::string> mesgArray_, timeArray_;
    int mesgHead_ = 0;
    bool sharedPath_ = false;
    int period_ = kWeekly;
    int offset_ = kDefaultOffsetHours;
    // The timer lives on the GUI thread; it is created, stopped and deleted only there.
    QTimer* timer_ = nullptr;
    // Expires with the logger, so that work queued for the GUI thread can tell.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::FILE* file_ = nullptr;
    std::atomic<bool> showUT_{false};
    std::atomic<int> mode_{kCloseEachLine};
    std::string logfile_;
};
