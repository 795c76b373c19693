/*
 * Tests the Ypref preference store, which keeps typed values in two property-list files: a
 * personal one under XDG_CONFIG_HOME and a shared one in the Preferences subfolder of the shared
 * folder. The last argument of each Get or Put call picks the file. Each test runs in the
 * temporary world of SupportTestEnv, where the shared folder exists but its Preferences subfolder
 * exists only after makeSharedPreferences. Tests that expect shared writes to fail leave that call
 * out. YprefReloadForTests is used as a new run of the program, so reads after it are expected to
 * come from the files. The parse and keyCount helpers read the files with libplist directly, which
 * lets tests check on-disk types and key counts without going through the store.
 */
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <regex>
#include <thread>

#include "SupportTestEnv.h"
#include "support/Ypref.h"

namespace {

class PrefTest : public SupportTestEnv {
  protected:
    // Any test that needs shared writes to succeed must call this first, because the store never
    // creates this folder itself, as SharedWriteWithoutTheFolderChangesNothingAndLogsOneLine
    // checks.
    void makeSharedPreferences() {
        std::filesystem::create_directories(sharedFolder() + "/Preferences");
    }

    // The shared file parsed, or null when it is not a dictionary property list.
    static plist_t parse(const std::string& path) {
        // readFile gives empty text for a missing file, so a missing file also yields null without
        // calling libplist.
        const std::string bytes = readFile(path);
        plist_t root = nullptr;
        if (!bytes.empty())
            plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
        // A root that parses but is not a dictionary, such as an array, is freed here, so callers
        // only ever get a dictionary or null.
        if (root != nullptr && plist_get_node_type(root) != PLIST_DICT) {
            plist_free(root);
            root = nullptr;
        }
        return root;
    }

    static uint32_t keyCount(const std::string& path) {
        plist_t root = parse(path);
        // A missing, unparseable or non-dictionary file counts as zero keys.
        const uint32_t n = root != nullptr ? plist_dict_get_size(root) : 0;
        plist_free(root);
        return n;
    }
};

// Each default differs from zero or empty, so a store that returned a blank value would fail.
// Arrays take no default and report absence as an empty optional.
TEST_F(PrefTest, NeverWrittenKeyGivesTheDefault) {
    makeSharedPreferences();
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared);
        EXPECT_EQ(YprefGetInt("kel_fileNumber", 1, shared), 1);
        EXPECT_DOUBLE_EQ(YprefGetDouble("kel_setpoint", -5.0, shared), -5.0);
        EXPECT_EQ(YprefGetString("kel_window", "dflt", shared), "dflt");
        EXPECT_FALSE(YprefGetArray("kel_list", shared).has_value());
    }
}

// The values sit at the edges: a negative int, INT_MAX, a real with a fraction, a whole-valued
// real, a path with a space and a non-ASCII character, a five-item array and an empty array.
TEST_F(PrefTest, TypedValuesSurviveARestart) {
    makeSharedPreferences();
    const YprefArray filters{"L", "R", "G", "B", "H-alpha"};
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared);
        YprefPutInt("kel_fileNumber", -42, shared);
        YprefPutInt("kel_big", INT_MAX, shared);
        YprefPutDouble("kel_setpoint", -12.25, shared);
        YprefPutDouble("kel_whole", 3.0, shared);
        YprefPutString("kel_fitspath", "/data/night 1/ü", shared);
        YprefPutArray("kel_filters", filters, shared);
        YprefPutArray("kel_empty", {}, shared);
        YprefReloadForTests();  // as a new run of the program
        EXPECT_EQ(YprefGetInt("kel_fileNumber", 0, shared), -42);
        EXPECT_EQ(YprefGetInt("kel_big", 0, shared), INT_MAX);
        EXPECT_DOUBLE_EQ(YprefGetDouble("kel_setpoint", 0, shared), -12.25);
        EXPECT_EQ(YprefGetString("kel_fitspath", "", shared), "/data/night 1/ü");
        EXPECT_EQ(YprefGetArray("kel_filters", shared), filters);
        // The empty array must come back present but empty, which is distinct from the absent
        // optional of a key that was never written.
        EXPECT_EQ(YprefGetArray("kel_empty", shared), YprefArray{});
    }
    // The types are in the files, not guessed from the text: 3.0 stays a real.
    for (const std::string& file : {YprefPersonalPath(), YprefSharedPath()}) {
        SCOPED_TRACE(file);
        plist_t root = parse(file);
        ASSERT_NE(root, nullptr);
        // kel_whole was written as 3.0. A store that wrote plain text and inferred types on
        // reading could turn it into an integer, so the node type is checked in the file.
        EXPECT_EQ(plist_get_node_type(plist_dict_get_item(root, "kel_whole")), PLIST_REAL);
        // kel_fileNumber holds -42, and this checks that it was stored as an integer node rather
        // than text or a real.
        EXPECT_EQ(plist_get_node_type(plist_dict_get_item(root, "kel_fileNumber")), PLIST_UINT);
        EXPECT_EQ(plist_get_node_type(plist_dict_get_item(root, "kel_fitspath")), PLIST_STRING);
        EXPECT_EQ(plist_get_node_type(plist_dict_get_item(root, "kel_filters")), PLIST_ARRAY);
        plist_free(root);
    }
}

TEST_F(PrefTest, PersonalFileLiesUnderTheConfigFolder) {
    YprefPutInt("kel_flipX", 1, false);
    // SetUp points XDG_CONFIG_HOME at home/config, so this path shows the store follows that
    // variable.
    EXPECT_EQ(YprefPersonalPath(), path("home/config/Astrelle/org.astrelle.Astrelle.plist"));
    EXPECT_TRUE(exists(YprefPersonalPath()));
    // Written through a temporary file: nothing else is left in the folder.
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(path("home/config/Astrelle"))) {
        (void)entry;
        ++entries;
    }
    // Exactly one entry, the plist itself, means the write left no temporary or lock file behind.
    EXPECT_EQ(entries, 1u);
}

TEST_F(PrefTest, DoubleReadAsIntTruncatesTowardZero) {
    makeSharedPreferences();
    const struct {
        double stored;
        int expected;
    } cases[] = {{2.7, 2}, {-2.7, -2},      {0.5, 0},        {-0.5, 0},
                 {7.0, 7}, {1e12, INT_MAX}, {-1e12, INT_MIN}};
    for (const bool shared : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.stored) + (shared ? " shared" : " personal"));
            YprefPutDouble("kel_value", c.stored, shared);
            EXPECT_EQ(YprefGetInt("kel_value", 99, shared), c.expected);
        }
    }
}

TEST_F(PrefTest, ReadsConvertBetweenTypes) {
    // Text is parsed from its leading number after whitespace, so "  42 frames" gives 42. Text
    // with no number, such as "none", gives 0 rather than the default.
    YprefPutString("kel_text", "  42 frames", false);
    EXPECT_EQ(YprefGetInt("kel_text", -1, false), 42);
    YprefPutString("kel_real", "-3.5", false);
    EXPECT_DOUBLE_EQ(YprefGetDouble("kel_real", 0, false), -3.5);
    YprefPutString("kel_word", "none", false);
    EXPECT_EQ(YprefGetInt("kel_word", -1, false), 0);
    YprefPutInt("kel_int", 7, false);
    EXPECT_EQ(YprefGetString("kel_int", "", false), "7");
    EXPECT_DOUBLE_EQ(YprefGetDouble("kel_int", 0, false), 7.0);
    // An int never reads as an array, and an array never reads as an int or a string. Those reads
    // give the absent optional or the caller's default.
    EXPECT_FALSE(YprefGetArray("kel_int", false).has_value());
    YprefPutArray("kel_list", {"a"}, false);
    EXPECT_EQ(YprefGetInt("kel_list", -1, false), -1);
    EXPECT_EQ(YprefGetString("kel_list", "dflt", false), "dflt");
}

TEST_F(PrefTest, StoresDoNotSeeEachOther) {
    makeSharedPreferences();
    YprefPutInt("kel_gain", 100, false);
    YprefPutInt("kel_offset", 20, true);
    // Each key was written to one store only, so reading it from the other store returns the
    // default.
    EXPECT_EQ(YprefGetInt("kel_gain", -1, true), -1);
    EXPECT_EQ(YprefGetInt("kel_offset", -1, false), -1);
    EXPECT_EQ(YprefGetInt("kel_gain", -1, false), 100);
    EXPECT_EQ(YprefGetInt("kel_offset", -1, true), 20);
}

TEST_F(PrefTest, DamagedPersonalFileReadsEmptyAndIsKeptAside) {
    std::filesystem::create_directories(path("home/config/Astrelle"));
    const std::string garbage = "<?xml this is not a property list";
    writeFile(YprefPersonalPath(), garbage);
    YprefReloadForTests();
    // With the damaged file in place, the read gives the default. The next write replaces the file
    // with a valid one.
    EXPECT_EQ(YprefGetInt("kel_fileNumber", 1, false), 1);
    YprefPutInt("kel_fileNumber", 5, false);
    YprefReloadForTests();
    EXPECT_EQ(YprefGetInt("kel_fileNumber", 1, false), 5);
    // The user's old file is not destroyed.
    EXPECT_EQ(readFile(YprefPersonalPath() + ".damaged"), garbage);
    // At least one system-log line must report the damaged file.
    EXPECT_FALSE(sysLogLines().empty());
}

TEST_F(PrefTest, FirstSharedWriteCreatesTheFileReadableAndWritableByAll) {
    makeSharedPreferences();
    // With umask 022 a plain create would give mode 0644, so the expected 0666 shows the store
    // sets the mode itself so that every user can rewrite the shared file. The old mask is
    // restored at once.
    const mode_t old = umask(022);
    YprefPutDouble("kel_setpoint", -10.0, true);
    umask(old);
    const std::string file = sharedFolder() + "/Preferences/org.astrelle.Astrelle.plist";
    EXPECT_EQ(YprefSharedPath(), file);
    EXPECT_EQ(permissions(file), 0666u);
    EXPECT_EQ(keyCount(file), 1u);
    YprefPutInt("kel_whiteBalance_red", 60, true);
    // The second write merges into the file rather than replacing it, so the count goes from 1 to
    // 2.
    EXPECT_EQ(keyCount(file), 2u);
    EXPECT_DOUBLE_EQ(YprefGetDouble("kel_setpoint", 0, true), -10.0);
    // Successful shared writes log nothing.
    EXPECT_TRUE(sysLogLines().empty());
}

TEST_F(PrefTest, SharedWriteWithoutTheFolderChangesNothingAndLogsOneLine) {
    const struct {
        std::function<void()> write;
        // The double is shown with six decimals, as printf %f prints it. The array argument shows
        // up as a hexadecimal pointer, so only its form is matched.
        std::string line;  // a regular expression
    } cases[] = {
        {[] { YprefPutInt("kel_whiteBalance_red", 52, true); },
         "YprefPutInt\\(kel_whiteBalance_red,52\\) failed"},
        {[] { YprefPutDouble("kel_setpoint", -5.5, true); },
         "YprefPutDouble\\(kel_setpoint,-5\\.500000\\) failed"},
        {[] { YprefPutString("kel_name", "abc", true); },
         "YprefPutString\\(kel_name,abc\\) failed"},
        {[] { YprefPutArray("kel_list", {"x"}, true); },
         "YprefPutArray\\(kel_list,0x[0-9a-f]+\\) failed"},
    };
    size_t expectedLines = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        c.write();
        const std::vector<std::string> lines = sysLogLines();
        // Each failing write must add exactly one line. ASSERT stops at the first case that logs
        // no line or several.
        ASSERT_EQ(lines.size(), ++expectedLines);
        EXPECT_TRUE(std::regex_match(lines.back(), std::regex(c.line))) << lines.back();
    }
    // The store never makes the shared folder.
    EXPECT_FALSE(exists(sharedFolder() + "/Preferences"));
    // The failed write left no value behind, even without a reload, so the default comes back.
    EXPECT_EQ(YprefGetInt("kel_whiteBalance_red", 95, true), 95);
}

TEST_F(PrefTest, UnparseableSharedFileReadsEmptyAndIsReplacedByOneKey) {
    makeSharedPreferences();
    writeFile(YprefSharedPath(), "garbage, not a plist");
    EXPECT_EQ(YprefGetInt("kel_whiteBalance_blue", 95, true), 95);
    YprefPutInt("kel_whiteBalance_blue", 90, true);
    // The unreadable content is dropped rather than merged, leaving only the new key.
    EXPECT_EQ(keyCount(YprefSharedPath()), 1u);
    EXPECT_EQ(YprefGetInt("kel_whiteBalance_blue", 95, true), 90);
}

TEST_F(PrefTest, ShorterSharedRewriteLeavesAValidFile) {
    makeSharedPreferences();
    // A 5000-byte value is followed by a 5-byte one. If the rewrite did not cut off the old tail,
    // the file would stop parsing and keyCount would give 0.
    YprefPutString("kel_note", std::string(5000, 'x'), true);
    YprefPutString("kel_note", "short", true);
    EXPECT_EQ(keyCount(YprefSharedPath()), 1u);
    EXPECT_EQ(YprefGetString("kel_note", "", true), "short");
}

TEST_F(PrefTest, SharedWriteDoesNotFollowALinkPlantedInTheSharedFolder) {
    makeSharedPreferences();
    const std::string victim = path("victim.txt");
    writeFile(victim, "precious");
    chmod(victim.c_str(), 0600);
    // The shared file path is made a link to a private 0600 file. The write must neither write
    // through the link nor change the target's mode, and it must log one line.
    ASSERT_EQ(symlink(victim.c_str(), YprefSharedPath().c_str()), 0);
    YprefPutInt("kel_whiteBalance_red", 1, true);
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_EQ(permissions(victim), 0600u);
    EXPECT_EQ(sysLogLines().size(), 1u);
}

// Two threads each write 40 distinct keys to the same store at once. After a reload every key must
// hold its value, so neither write may save a stale copy that lacks the other thread's keys.
TEST_F(PrefTest, ConcurrentWritesFromTwoThreadsKeepEveryKey) {
    makeSharedPreferences();
    constexpr int kKeysPerThread = 40;
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared);
        auto writer = [shared](const char* prefix) {
            for (int i = 0; i < kKeysPerThread; ++i) {
                YprefPutInt((std::string(prefix) + std::to_string(i)).c_str(), i, shared);
            }
        };
        std::thread a(writer, "kel_a");
        std::thread b(writer, "kel_b");
        a.join();
        b.join();
        YprefReloadForTests();
        for (int i = 0; i < kKeysPerThread; ++i) {
            EXPECT_EQ(YprefGetInt(("kel_a" + std::to_string(i)).c_str(), -1, shared), i);
            EXPECT_EQ(YprefGetInt(("kel_b" + std::to_string(i)).c_str(), -1, shared), i);
        }
    }
    // The personal pass wrote only the personal file, so the shared file holds exactly the 80 keys
    // of the shared pass, still with mode 0666.
    EXPECT_EQ(keyCount(YprefSharedPath()), 2u * kKeysPerThread);
    EXPECT_EQ(permissions(YprefSharedPath()), 0666u);
    EXPECT_TRUE(sysLogLines().empty());
}

}  // namespace
