/*
 * Drives Logger with a clock the fixture controls and with the TZ setting. File names follow the
 * period: weekly, daily or hourly, with a change-over at 09:00 local time. Each new file starts
 * with its path line and its build line, and every line carries a 16-character "Mon dd hh:mm:ss "
 * stamp, with line breaks turned into blanks. The mode decides whether the file is closed, kept
 * open, or buffered after each line. message() routes text by level to the file, to the 128-row
 * ring read through setTable and cell, and to Notice. An unwritable folder only adds lines to the
 * system log.
 */
#include <unistd.h>

#include <QCoreApplication>
#include <QObject>
#include <QVariant>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <thread>

#include "SupportTestEnv.h"
#include "support/BuildInfo.h"
#include "support/Logger.h"
#include "support/Notice.h"

namespace {

// Seconds since 1970 of a UT calendar time.
time_t utc(int year, int month, int day, int hour, int minute, int second) {
    // Zeroing the struct leaves tm_isdst and the other fields at 0. timegm reads the fields as UT
    // whatever TZ says, unlike mktime.
    struct tm when {};
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_sec = second;
    return timegm(&when);
}

// getline drops each newline, so a trailing newline adds no empty entry.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

class LoggerTest : public SupportTestEnv {
  protected:
    // The clock is installed before any Logger exists, because the constructor picks its file from
    // the clock. Notice is reset so that notice counts start at zero.
    void SetUp() override {
        SupportTestEnv::SetUp();
        setTimeZone("UTC");
        clock_ = utc(2024, 7, 1, 12, 34, 56);
        // The lambda reads clock_ on every call, so a test can move time between calls on a logger
        // that already exists.
        Logger::setClockForTests([this] { return clock_.load(); });
        Notice::resetForTests();
    }
    void TearDown() override {
        // Undoes the test hooks so that the next test starts with the real clock and no
        // auto-change interval.
        Logger::setClockForTests(nullptr);
        Logger::setAutoChangeIntervalForTests(0);
        Notice::resetForTests();
        setTimeZone("UTC");
        SupportTestEnv::TearDown();
    }
    static void setTimeZone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }
    // Personal logs go to this state folder. Shared ones go under the shared folder's
    // Logs/Astrelle.
    std::string logFolder() const { return path("home/state/Astrelle"); }

    // Atomic because appends from several threads read it through the clock lambda.
    std::atomic<time_t> clock_{0};
};

// Worked weekly case: 08:59:59 on a Monday is still week 26, and 09:00:00 starts week 27. On the
// year's first Monday, 08:59:59 still counts as the previous year's week 52. A Sunday before the
// first Monday gets week 00.
TEST_F(LoggerTest, FileNameFollowsThePeriodAndTheOffset) {
    const struct {
        const char* zone;
        int period;
        time_t when;
        const char* name;
    } cases[] = {
        // Weekly, weeks from Monday, 9 hours late: a night stays in one file.
        {"UTC", Logger::kWeekly, utc(2024, 7, 1, 8, 59, 59), "astrelle2024_26.log"},
        {"UTC", Logger::kWeekly, utc(2024, 7, 1, 9, 0, 0), "astrelle2024_27.log"},
        {"UTC", Logger::kWeekly, utc(2024, 7, 7, 23, 0, 0), "astrelle2024_27.log"},
        {"UTC", Logger::kWeekly, utc(2024, 1, 1, 8, 59, 59), "astrelle2023_52.log"},
        {"UTC", Logger::kWeekly, utc(2024, 1, 1, 9, 0, 0), "astrelle2024_01.log"},
        {"UTC", Logger::kWeekly, utc(2023, 1, 1, 12, 0, 0),
         "astrelle2023_00.log"},  // before the first Monday
        {"UTC", Logger::kWeekly, utc(2023, 1, 2, 9, 0, 0), "astrelle2023_01.log"},
        // Local time decides: 09:00 in UTC+1 is 08:00 UT.
        {"CET-1", Logger::kWeekly, utc(2024, 7, 1, 7, 59, 59), "astrelle2024_26.log"},
        {"CET-1", Logger::kWeekly, utc(2024, 7, 1, 8, 0, 0), "astrelle2024_27.log"},
        // Daily: the date changes at 09:00.
        {"UTC", Logger::kDaily, utc(2024, 7, 2, 8, 59, 0), "astrelle2024_07_01.log"},
        {"UTC", Logger::kDaily, utc(2024, 7, 2, 9, 0, 0), "astrelle2024_07_02.log"},
        // Hourly ignores the offset.
        {"UTC", Logger::kHourly, utc(2024, 7, 2, 8, 59, 0), "astrelle2024_07_02_08.log"},
        // Any other period is weekly.
        {"UTC", 0, utc(2024, 7, 1, 9, 0, 0), "astrelle2024_27.log"},
    };
    // The zone is set and the clock moved before each logger is made, since both decide its file
    // name.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.name);
        setTimeZone(c.zone);
        clock_ = c.when;
        // A null base name gives the "astrelle" prefix, and false picks the personal folder.
        Logger logger(nullptr, false, c.period);
        EXPECT_EQ(logger.logfileName(), logFolder() + "/" + c.name);
        EXPECT_EQ(logger.logfile(), logger.logfileName());
    }
}

TEST_F(LoggerTest, BaseFolderAndSharedFormsNameTheFile) {
    // The base name replaces the prefix and "sub" adds a subfolder. The shared file gets mode 0666
    // so any user can append to it.
    Logger named("night", false, Logger::kWeekly, false, "sub");
    EXPECT_EQ(named.logfile(), logFolder() + "/sub/night2024_27.log");
    Logger shared(nullptr, true, Logger::kWeekly);
    EXPECT_EQ(shared.logfile(), sharedFolder() + "/Logs/Astrelle/astrelle2024_27.log");
    EXPECT_EQ(permissions(shared.logfile()), 0666u);
}

TEST_F(LoggerTest, NewFileStartsWithItsPathAndBuildLines) {
    Logger logger(nullptr, true, nullptr);  // as the application makes it
    logger.append("user= tester , sharedSetup= 0 , UT= 12:34:56");
    const std::vector<std::string> got = lines(readFile(logger.logfile()));
    // Three lines: the file's own path, the build line, and the appended text, all stamped with
    // the fixed clock.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "Jul 01 12:34:56 " + logger.logfile());
    EXPECT_EQ(got[1], std::string("Jul 01 12:34:56 build= ") + astrelle::build::kBuild + " (" +
                          astrelle::build::kVersion + ")");
    EXPECT_EQ(got[2], "Jul 01 12:34:56 user= tester , sharedSetup= 0 , UT= 12:34:56");
}

TEST_F(LoggerTest, LineBreaksBecomeBlanksAndTimeIsLocalUnlessUT) {
    setTimeZone("CET-1");
    Logger logger(nullptr, false, nullptr);
    // Each of the four breaks becomes one blank, so the closing \r\n leaves two trailing blanks.
    // Under CET-1 the local stamp is an hour ahead of UT until setShowUT(true).
    logger.append("one\rtwo\nthree\r\n");
    logger.setShowUT(true);
    logger.append("in UT");
    const std::vector<std::string> got = lines(readFile(logger.logfile()));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2], "Jul 01 13:34:56 one two three  ");
    EXPECT_EQ(got[3], "Jul 01 12:34:56 in UT");
}

TEST_F(LoggerTest, AppendToArrayCollectsTheLine) {
    Logger logger(nullptr, true, nullptr);
    LogLines collected;
    // The stamped line goes into collected as well, with its break turned into a blank.
    logger.append("frame 12\nsaved", &collected);
    ASSERT_EQ(collected.lines.size(), 1u);
    EXPECT_EQ(collected.lines[0], "Jul 01 12:34:56 frame 12 saved");
}

// Whether this process holds the file open.
bool isOpen(const std::string& file) {
    std::error_code ignored;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
        std::error_code error;
        if (std::filesystem::read_symlink(fd.path(), error) == file) return true;
    }
    return false;
}

// Mode 0 writes and closes after each line. kFlushEachLine keeps the file open and flushes. Mode 2
// keeps the text buffered until sync(). After close(), the next append opens the file again.
TEST_F(LoggerTest, ModeDecidesWhatHappensAfterEachLine) {
    Logger logger(nullptr, true, nullptr);
    const std::string file = logger.logfile();
    logger.append("mode 0");
    EXPECT_FALSE(isOpen(file));
    EXPECT_NE(readFile(file).find("mode 0"), std::string::npos);

    logger.setMode(Logger::kFlushEachLine);
    logger.append("mode 1");
    EXPECT_TRUE(isOpen(file));
    EXPECT_NE(readFile(file).find("mode 1"), std::string::npos);

    logger.setMode(2);
    logger.append("mode 2");
    EXPECT_EQ(readFile(file).find("mode 2"), std::string::npos);  // still buffered
    logger.sync();
    EXPECT_NE(readFile(file).find("mode 2"), std::string::npos);
    logger.close();
    EXPECT_FALSE(isOpen(file));
    logger.append("after close");  // opens again
    logger.sync();
    EXPECT_NE(readFile(file).find("after close"), std::string::npos);
}

TEST_F(LoggerTest, LinesFromSeveralThreadsStayWhole) {
    Logger logger(nullptr, true, nullptr);
    logger.setMode(Logger::kFlushEachLine);
    constexpr int kLinesPerThread = 200;
    // Each thread writes 200 lines of 60 identical letters, so any line mixing 'a' and 'b' would
    // show that two appends interleaved.
    auto writer = [&logger](char tag) {
        const std::string text = std::string(60, tag);
        for (int i = 0; i < kLinesPerThread; ++i) logger.append(text.c_str());
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    const std::vector<std::string> got = lines(readFile(logger.logfile()));
    // The two header lines plus 200 lines from each of the two threads.
    ASSERT_EQ(got.size(), 2u + 2 * kLinesPerThread);
    for (size_t i = 2; i < got.size(); ++i) {
        const std::string& line = got[i];
        // A 16-character stamp plus the 60 letters; a torn line would have another length.
        ASSERT_EQ(line.size(), 16u + 60u) << line;
        EXPECT_TRUE(line.substr(16) == std::string(60, 'a') ||
                    line.substr(16) == std::string(60, 'b'))
            << line;
    }
}

// Worked example: at 08:59:30 on a Monday the file is week 26, so changeLogfile has nothing to do.
// At 09:00:30 it switches once to week 27 and reports true; a second call finds no change. The old
// file keeps only its two header lines.
TEST_F(LoggerTest, FileChangesWhenThePeriodEnds) {
    clock_ = utc(2024, 7, 1, 8, 59, 30);
    Logger logger(nullptr, true, nullptr);
    logger.setMode(Logger::kFlushEachLine);
    const std::string before = logger.logfile();
    EXPECT_FALSE(logger.changeLogfile());
    clock_ = utc(2024, 7, 1, 9, 0, 30);
    EXPECT_TRUE(logger.changeLogfile());
    EXPECT_FALSE(logger.changeLogfile());
    const std::string after = logger.logfile();
    EXPECT_EQ(after, logFolder() + "/astrelle2024_27.log");
    EXPECT_NE(before, after);
    logger.append("in the new week");
    const std::vector<std::string> got = lines(readFile(after));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "Jul 01 09:00:30 " + after);
    EXPECT_EQ(got[1].rfind("Jul 01 09:00:30 build= ", 0), 0u);
    EXPECT_EQ(lines(readFile(before)).size(), 2u);
}

// A QCoreApplication is made because the automatic change is driven without any call from the
// test. waitFor polls until the file name moves to week 27.
TEST_F(LoggerTest, AutoChangeSwitchesByItself) {
    int argc = 1;
    char name[] = "support_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    Logger::setAutoChangeIntervalForTests(10);
    clock_ = utc(2024, 7, 1, 8, 59, 30);
    Logger logger(nullptr, true, nullptr);
    logger.setAutoChange(true);
    clock_ = utc(2024, 7, 1, 9, 0, 30);
    const std::string next = logFolder() + "/astrelle2024_27.log";
    EXPECT_TRUE(waitFor([&] { return logger.logfile() == next; }));
}

// Worked example: 130 messages go into a ring of 128. Row 0 is the newest, m129, and row 127 is
// m2; m0 and m1 have been dropped. The table callback runs once per message. Column 0 holds the
// time and column 1 the text; any other column, and rows outside 0..127, give empty text.
TEST_F(LoggerTest, RingKeepsTheLatest128NewestFirst) {
    Logger logger(nullptr, true, nullptr);
    int reloads = 0;
    logger.setTable([&] { ++reloads; });
    for (int i = 0; i < 130; ++i) logger.message(("m" + std::to_string(i)).c_str());
    EXPECT_EQ(reloads, 130);
    EXPECT_EQ(logger.numberOfRows(), 128);
    EXPECT_EQ(logger.cell(0, 1), "m129");
    EXPECT_EQ(logger.cell(1, 1), "m128");
    EXPECT_EQ(logger.cell(127, 1), "m2");
    EXPECT_EQ(logger.cell(128, 1), "");
    EXPECT_EQ(logger.cell(-1, 1), "");
    EXPECT_EQ(logger.cell(0, 0), "12:34:56");
    EXPECT_EQ(logger.cell(0, 2), "");
}

// "\r\n" becomes two blanks in the ring and in the field's "text" property.
TEST_F(LoggerTest, RingTextHasNoLineBreaksAndFieldShowsTheLast) {
    Logger logger(nullptr, true, nullptr);
    logger.setTable([] {});
    QObject field;
    logger.setField(&field);
    logger.message("first\r\nsecond");
    EXPECT_EQ(logger.numberOfRows(), 1);
    EXPECT_EQ(logger.cell(0, 1), "first  second");
    EXPECT_EQ(field.property("text").toString(), "first  second");
    // field is declared after logger and is destroyed first, so it is detached here before the
    // logger outlives it.
    logger.setField(nullptr);
}

// Level -1 only reaches the file, and only when file is true. Level 0 adds a ring row. Levels 1
// and 2 also raise a notice. The third argument, 30, is passed through for every case.
TEST_F(LoggerTest, LevelsDecideWhereAMessageGoes) {
    const struct {
        int level;
        bool file;
        bool inFile, inRing, notice;
    } cases[] = {
        {-1, true, true, false, false}, {-1, false, false, false, false},
        {0, true, true, true, false},   {0, false, false, true, false},
        {1, true, true, true, true},    {2, false, false, true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level) + (c.file ? " file" : ""));
        // Reset for each case, so that listSize counts only this case's notice.
        Notice::resetForTests();
        Logger logger(nullptr, true, nullptr);
        logger.setTable([] {});
        const std::string text = "message " + std::to_string(n++);
        ::testing::internal::CaptureStderr();
        logger.message(text.c_str(), c.level, 30, c.file);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(readFile(logger.logfile()).find(text) != std::string::npos, c.inFile);
        EXPECT_EQ(logger.numberOfRows() == 1 && logger.cell(0, 1) == text, c.inRing);
        EXPECT_EQ(Notice::listSize(), c.notice ? 1u : 0u);
        // Without a window system the notice shows on standard error with the executable name.
        EXPECT_EQ(err.find("Astrelle: " + text) != std::string::npos, c.notice) << err;
    }
}

// With the last argument true, a message equal to the previous notice is not raised again while
// that notice stays open. Worked count: cooler, cooler gives 1 notice. Other, cooler gives 3.
// "timed" with a 30-second close is raised both times, giving 5. The two unsuppressed messages
// give 7.
TEST_F(LoggerTest, RepeatedNoticeThatStaysOpenIsSuppressed) {
    Logger logger(nullptr, true, nullptr);
    logger.setMode(Logger::kFlushEachLine);
    ::testing::internal::CaptureStderr();
    logger.message("cooler failed", 1, 0, true, true);
    logger.message("cooler failed", 1, 0, true, true);
    EXPECT_EQ(Notice::listSize(), 1u);
    logger.message("other failure", 1, 0, true, true);
    logger.message("cooler failed", 1, 0, true, true);  // differs from the last one again
    EXPECT_EQ(Notice::listSize(), 3u);
    logger.message("timed", 1, 30, true, true);
    logger.message("timed", 1, 30, true, true);  // closes itself: raised both times
    EXPECT_EQ(Notice::listSize(), 5u);
    logger.message("unsuppressed", 1, 0, true, false);
    logger.message("unsuppressed", 1, 0, true, false);
    EXPECT_EQ(Notice::listSize(), 7u);
    ::testing::internal::GetCapturedStderr();
    const std::string text = readFile(logger.logfile());
    size_t count = 0;
    for (size_t at = text.find("cooler failed"); at != std::string::npos;
         at = text.find("cooler failed", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 3u);  // every one reached the file
}

// A plain file named "blocked" stands where the subfolder must go, so the log file cannot be
// opened. After the two lines from the constructor, append and message each add one system-log
// line.
TEST_F(LoggerTest, UnwritableFolderOnlyCostsSystemLogLines) {
    std::filesystem::create_directories(logFolder());
    writeFile(logFolder() + "/blocked", "a file where the folder should be");
    Logger logger(nullptr, false, Logger::kWeekly, true, "blocked");
    const size_t atStart = sysLogLines().size();
    EXPECT_EQ(atStart, 2u);  // the path and build lines
    logger.append("lost line");
    logger.message("lost too", 1, 30, true);
    const std::vector<std::string> got = sysLogLines();
    ASSERT_EQ(got.size(), atStart + 2);
    EXPECT_EQ(got.back(), "cannot open file '" + logger.logfile() + "'");
}

}  // namespace
