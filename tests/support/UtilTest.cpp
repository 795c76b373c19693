/*
 * Tests the Yutil helpers one at a time inside the SupportTestEnv temporary world. They cover
 * bounded string copies, reading property lists of strings, folder and mode checks, file copies,
 * time helpers, resource lookup, and calls that touch Qt objects or user notices. Tests that need
 * Qt build their own QCoreApplication on the test thread, which then acts as the GUI thread for
 * YsetText and YsetEnabled. waitFor pumps that thread's events while a worker blocks in one of
 * these calls. The binaryPlist helper uses libplist to build binary input, so the reader is tried
 * on both XML and binary files.
 */
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <QVariant>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "SupportTestEnv.h"
#include "support/Yutil.h"

namespace {

class UtilTest : public SupportTestEnv {};

TEST_F(UtilTest, CharsFromStringCutsInBytes) {
    const struct {
        std::string text;
        int size;
        std::string expected;
    } cases[] = {
        {"hello", 4, "hel"},
        {"hello", 5, "hell"},
        {"hello", 6, "hello"},
        {"hello", 64, "hello"},
        {"hello", 1, ""},
        {"", 8, ""},
        {"a\xC3\xA9z", 3, "a\xC3"},  // a two-byte character is cut like any other bytes
        {"a\xC3\xA9z", 4, "a\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + std::to_string(c.size));
        char buffer[80];
        // The '#' fill makes any byte written at or past buffer[size] visible.
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(YcharsFromString(c.text, buffer, c.size), buffer);
        EXPECT_EQ(std::string(buffer), c.expected);
        EXPECT_EQ(buffer[c.size], '#');  // nothing written past the given size
    }
}

TEST_F(UtilTest, CharsFromStringIgnoresAnUnusableBuffer) {
    char buffer[4] = {'x', 'x', 'x', 'x'};
    // Size 0 leaves no room even for a terminator, so the buffer stays untouched. A null buffer
    // comes back as null.
    EXPECT_EQ(YcharsFromString("hello", buffer, 0), buffer);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(YcharsFromString("hello", nullptr, 10), nullptr);
}

std::string binaryPlist(const std::vector<std::string>& items) {
    plist_t array = plist_new_array();
    for (const std::string& item : items)
        plist_array_append_item(array, plist_new_string(item.c_str()));
    char* bin = nullptr;
    uint32_t length = 0;
    // plist_to_bin allocates bin, and the bytes are copied into the string before it is freed.
    plist_to_bin(array, &bin, &length);
    std::string bytes(bin, length);
    plist_to_bin_free(bin);
    plist_free(array);
    return bytes;
}

TEST_F(UtilTest, ReadPlistTakesXmlAndBinaryArraysOfStrings) {
    const std::string xml = path("filters.xml");
    writeFile(xml,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\"><array><string>Luminance</string><string>Red</string>"
              "<string>O III</string></array></plist>\n");
    EXPECT_EQ(YreadPlist(xml), (std::vector<std::string>{"Luminance", "Red", "O III"}));

    const std::string bin = path("filters.bin");
    writeFile(bin, binaryPlist({"L", "H-alpha"}));
    EXPECT_EQ(YreadPlist(bin), (std::vector<std::string>{"L", "H-alpha"}));
}

TEST_F(UtilTest, ReadPlistGivesNothingForBadFiles) {
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"garbage", "this is no property list \x01\x02"},
        {"empty", ""},
        {"truncated", "<?xml version=\"1.0\"?><plist><array><string>L</string>"},
        {"dictionary",
         "<?xml version=\"1.0\"?><plist><dict><key>a</key><string>b</string></dict></plist>"},
        {"not strings",
         "<?xml "
         "version=\"1.0\"?><plist><array><string>L</string><integer>3</integer></array></plist>"},
        {"binary junk", "bplist00\xff\xff\xff\xff\xff\xff\xff\xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path(c.name);
        writeFile(file, c.bytes);
        EXPECT_FALSE(YreadPlist(file).has_value());
    }
    EXPECT_FALSE(YreadPlist(path("missing.xml")).has_value());
    EXPECT_FALSE(YreadPlist(root()).has_value());  // a folder
}

TEST_F(UtilTest, IsWritableDirOnlyForWritableFolders) {
    const std::string folder = path("folder");
    const std::string file = path("file");
    const std::string readOnly = path("readonly");
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(readOnly);
    // Mode 0555 leaves the folder readable but not writable for anyone except root.
    chmod(readOnly.c_str(), 0555);
    writeFile(file, "x");
    EXPECT_TRUE(YisWritableDir(folder.c_str()));
    EXPECT_FALSE(YisWritableDir(file.c_str()));
    EXPECT_FALSE(YisWritableDir(path("missing").c_str()));
    EXPECT_FALSE(YisWritableDir(nullptr));
    if (geteuid() != 0) {  // root may write anywhere
        EXPECT_FALSE(YisWritableDir(readOnly.c_str()));
    }
}

TEST_F(UtilTest, MakeDirFollowsItsContract) {
    writeFile(path("plain"), "x");
    const struct {
        std::string path;
        bool intermediate;
        bool expected;
    } cases[] = {
        {path("new"), false, true},       {path("new"), false, false},  // exists already
        {path("new"), true, true},      // exists already: fine with intermediate
        {path("a/b/c"), false, false},  // parents missing
        {path("a/b/c"), true, true},      {path("plain"), true, false},  // a file is in the way
        {path("plain/sub"), true, false}, {"", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.intermediate ? " with parents" : ""));
        EXPECT_EQ(YmakeDir(c.path.c_str(), c.intermediate), c.expected);
    }
    EXPECT_TRUE(YisWritableDir(path("a/b/c").c_str()));
}

TEST_F(UtilTest, SetPermissionsSetsTheThreeDigits) {
    const std::string file = path("file");
    writeFile(file, "x");
    const struct {
        int owner, group, other;
        bool ok;
        unsigned mode;
    } cases[] = {{6, 4, 4, true, 0644},
                 {6, 6, 6, true, 0666},
                 {7, 5, 0, true, 0750},
                 {8, 4, 4, false, 0750},
                 {6, -1, 4, false, 0750}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.owner) + std::to_string(c.group) + std::to_string(c.other));
        EXPECT_EQ(YsetPermissions(file.c_str(), c.owner, c.group, c.other), c.ok);
        EXPECT_EQ(permissions(file), c.mode);
    }
    EXPECT_FALSE(YsetPermissions(path("missing").c_str(), 6, 4, 4));
}

TEST_F(UtilTest, CopyFileCopiesContentAndModeButNeverOverwrites) {
    const std::string source = path("source");
    const std::string copy = path("copy");
    // The 12 leading bytes hold an embedded NUL, then 100000 more bytes follow, so a copy that
    // stops at a NUL or after one buffer would fail.
    const std::string bytes = std::string("line\n\0binary", 12) + std::string(100000, 'z');
    writeFile(source, bytes);
    chmod(source.c_str(), 0640);
    EXPECT_TRUE(YcopyFile(source.c_str(), copy.c_str()));
    EXPECT_EQ(readFile(copy), bytes);
    EXPECT_EQ(permissions(copy), 0640u);

    writeFile(copy, "keep me");
    // An existing destination is refused and left exactly as it was.
    EXPECT_FALSE(YcopyFile(source.c_str(), copy.c_str()));
    EXPECT_EQ(readFile(copy), "keep me");

    EXPECT_FALSE(YcopyFile(path("missing").c_str(), path("copy2").c_str()));
    // A failed copy must not leave an empty destination behind.
    EXPECT_FALSE(exists(path("copy2")));
    EXPECT_FALSE(YcopyFile(root().c_str(), path("copy3").c_str()));  // a folder
    EXPECT_FALSE(exists(path("copy3")));
    EXPECT_FALSE(YcopyFile(source.c_str(), path("nofolder/copy").c_str()));
}

TEST_F(UtilTest, SecondsSinceIsPositiveForThePast) {
    const auto now = std::chrono::system_clock::now();
    const double past = YsecondsSince(now - std::chrono::milliseconds(2500));
    EXPECT_GE(past, 2.5);
    EXPECT_LT(past, 2.5 + 60);  // only a bound for a very slow machine
    // A time 100 s ahead gives a negative result, and -40 leaves room for a slow run.
    EXPECT_LT(YsecondsSince(now + std::chrono::seconds(100)), -40);
}

TEST_F(UtilTest, SleepSuspendsAtLeastTheGivenTime) {
    const auto before = std::chrono::steady_clock::now();
    Ysleep(30);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(30));
    Ysleep(-5);  // nothing happens
}

TEST_F(UtilTest, ResourcePathFindsFilesInTheResourceFolder) {
    std::filesystem::create_directories(path("res"));
    writeFile(path("res/filters.xml"), "x");
    writeFile(path("res/README"), "x");
    YsetResourceFolderForTests(path("res"));
    const char* found = YresourcePath("filters", "xml");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(found), path("res/filters.xml"));
    // The pointer itself is compared: repeated lookups of the same name return the same storage.
    EXPECT_EQ(YresourcePath("filters", "xml"), found);  // the same text for the whole run
    ASSERT_NE(YresourcePath("README", nullptr), nullptr);
    EXPECT_EQ(YresourcePath("missing", "xml"), nullptr);
    // A name that climbs out with .. is refused even though the file it names exists.
    EXPECT_EQ(YresourcePath("../res/filters", "xml"), nullptr);
    EXPECT_EQ(YresourcePath(nullptr, "xml"), nullptr);
    YsetResourceFolderForTests("");
}

// Notes the thread on which the watched object's properties change.
class PropertyThreadRecorder : public QObject {
  public:
    // Atomic because the filter may run on another thread while the test reads it.
    std::atomic<QThread*> thread{nullptr};

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Setting a property not declared as a Q_PROPERTY sends DynamicPropertyChange to the
        // object, so this records which thread set it.
        if (event->type() == QEvent::DynamicPropertyChange) thread = QThread::currentThread();
        return QObject::eventFilter(watched, event);
    }
};

TEST_F(UtilTest, SetTextAndEnabledFromABackgroundThreadWaitUntilDone) {
    int argc = 1;
    char name[] = "support_tests";
    char* argv[] = {name, nullptr};
    // The application lives on this thread, which makes it the GUI thread for the calls below.
    QCoreApplication app(argc, argv);
    QObject control;
    PropertyThreadRecorder recorder;
    control.installEventFilter(&recorder);
    std::atomic<bool> textSeen{false};
    std::atomic<bool> enabledSeen{false};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        YsetText(&control, "12.5 C");
        // The GUI thread has finished the change before YsetText returned.
        textSeen = control.property("text").toString() == "12.5 C";
        YsetEnabled(&control, false);
        const QVariant enabled = control.property("enabled");
        enabledSeen = enabled.isValid() && !enabled.toBool();
        done = true;
    });
    // waitFor pumps this thread's events so the calls queued by the blocked worker can run here.
    // Without it the worker would wait forever.
    EXPECT_TRUE(waitFor([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(textSeen);
    EXPECT_TRUE(enabledSeen);
    // The property change ran on the test thread, not on the worker.
    EXPECT_EQ(recorder.thread.load(), QThread::currentThread());

    // On the GUI thread itself the call is direct (no deadlock).
    YsetText(&control, "direct");
    EXPECT_EQ(control.property("text").toString(), "direct");
    // A null control is ignored.
    YsetText(nullptr, "ignored");
}

TEST_F(UtilTest, ShowNoticeWithoutAServiceWritesStderrAndSyslog) {
    int argc = 1;
    char name[] = "support_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    ::testing::internal::CaptureStderr();
    // With no notification service, the title and the text joined by ": " go to stderr and to one
    // system-log line, and the result is 1.
    const int result = YshowNotice("Astrelle", "no camera found", 2, 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 1);
    EXPECT_NE(err.find("Astrelle: no camera found"), std::string::npos) << err;
    const std::vector<std::string> lines = sysLogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Astrelle: no camera found");
}

TEST_F(UtilTest, OpenUrlWithoutADesktopOnlySaysSo) {
    ::testing::internal::CaptureStderr();
    // Without a desktop, the URL is only printed to stderr.
    YopenURL("https://astrelle.org/help");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("https://astrelle.org/help"), std::string::npos);
}

}  // namespace
