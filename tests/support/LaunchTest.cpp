/*
 * Checks the launch helpers against the build constants and the folders that SupportTestEnv sets
 * up. YbundleInfo fills any out-pointer it is given with a newly allocated string that the caller
 * frees. YsupportFolder makes the personal or shared support folder and returns its path.
 * YsharedFolder falls back to the build setting once the test override is emptied. The helpers
 * path(), sharedFolder() and permissions() come from the fixture and give the places and modes to
 * expect.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "SupportTestEnv.h"
#include "support/BuildInfo.h"
#include "support/Ylaunch.h"

namespace {

class LaunchTest : public SupportTestEnv {
  protected:
    // YsupportFolder's path as a string; the kept copy is given back.
    static std::string supportFolder(bool shared) {
        // A null result becomes an empty string, so the comparison fails cleanly; building a
        // std::string from a null pointer would be undefined.
        char* kept = YsupportFolder(nullptr, shared);
        std::string folder = kept != nullptr ? kept : "";
        // free of a null pointer does nothing, so the null case needs no separate branch.
        std::free(kept);
        return folder;
    }
};

TEST_F(LaunchTest, BundleInfoGivesTheBuildConstants) {
    char* executable = nullptr;
    char* build = nullptr;
    char* version = nullptr;
    // All three wanted values are asked for in one call; each comes back as its own allocation.
    EXPECT_TRUE(YbundleInfo(&executable, &build, &version));
    ASSERT_NE(executable, nullptr);
    ASSERT_NE(build, nullptr);
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(executable, "Astrelle");
    EXPECT_STREQ(version, astrelle::build::kVersion);
    EXPECT_STREQ(build, astrelle::build::kBuild);
    // The program keeps these for the whole run; the test gives them back.
    std::free(executable);
    std::free(build);
    std::free(version);
    char* identifier = nullptr;
    // Only the last of the six out-parameters is asked for; the null ones mark values not wanted.
    EXPECT_TRUE(YbundleInfo(nullptr, nullptr, nullptr, nullptr, nullptr, &identifier));
    EXPECT_STREQ(identifier, "org.astrelle.Astrelle");
    std::free(identifier);
}

TEST_F(LaunchTest, PersonalSupportFolderIsMadeUnderTheDataFolder) {
    char* stored = nullptr;
    // Holding the result in a unique_ptr with free releases it even when an ASSERT below returns
    // early.
    const std::unique_ptr<char, decltype(&std::free)> result(YsupportFolder(&stored, false),
                                                             &std::free);
    ASSERT_NE(result, nullptr);
    // The stored pointer gets the very allocation that is returned, so the single free from the
    // unique_ptr covers both.
    EXPECT_EQ(stored, result.get());
    EXPECT_EQ(std::string(result.get()), path("home/data/Astrelle"));
    struct stat st {};
    // stat succeeding shows the folder exists on disk, not only as a returned name.
    ASSERT_EQ(stat(result.get(), &st), 0);  // made with its missing parent
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(LaunchTest, PersonalSupportFolderFallsBackToHome) {
    // The previous test's data folder comes from XDG_DATA_HOME; once it is unset, the folder goes
    // under .local/share in the home folder.
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(supportFolder(false), path("home/.local/share/Astrelle"));
}

TEST_F(LaunchTest, SharedSupportFolderIsOpenToEveryone) {
    const std::string result = supportFolder(true);
    EXPECT_EQ(result, sharedFolder() + "/Application Support/Astrelle");
    // Mode 0777 lets every user write into the shared folder.
    EXPECT_EQ(permissions(result), 0777u);
}

TEST_F(LaunchTest, ExistingSupportFolderIsLeftAlone) {
    const std::string folder = sharedFolder() + "/Application Support/Astrelle";
    std::filesystem::create_directories(folder);
    // The folder is made beforehand with mode 0700. The call must return it without touching its
    // mode.
    chmod(folder.c_str(), 0700);
    EXPECT_EQ(supportFolder(true), folder);
    EXPECT_EQ(permissions(folder), 0700u);
}

TEST_F(LaunchTest, AppNapDoesNotApply) {
    // YcheckAppNap reports success on this platform.
    EXPECT_TRUE(YcheckAppNap());
}

TEST_F(LaunchTest, SharedFolderDefaultsToTheBuildSetting) {
    EXPECT_EQ(YsharedFolder(), sharedFolder());
    // An empty override clears it, so the build constant decides.
    YsetSharedFolderForTests("");
    EXPECT_EQ(YsharedFolder(), astrelle::build::kSharedDir);
}

}  // namespace
