// Launch: settings restored into the controls, support folder, log start line; the quit
// hand-shake with an acquisition running.
#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QMainWindow>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "AppFixture.h"
#include "TestEnvironment.h"
#include "app/AppDelegate.h"
#include "support/Logger.h"
#include "support/Notice.h"
#include "support/Ypref.h"

namespace {

// The AppDelegate is built only when launch is called, so each test can set preferences or spoil
// folders first. quits counts calls to the quit handler, so quitting never ends the process.
class Launch : public testing::Test {
  protected:
    template <typename T>
    T* find(const char* name) const {
        return findControl<T>(*app, name);
    }
    QString text(const char* field) const { return find<QLineEdit>(field)->text(); }
    bool checked(const char* box) const { return find<QCheckBox>(box)->isChecked(); }

    void launch() {
        app = std::make_unique<AppDelegate>();
        // The handler is set before applicationDidFinishLaunching, so a quit during launch is
        // counted too.
        app->setQuitHandler([this] { ++quits; });
        app->applicationDidFinishLaunching();
    }

    std::string logText() const {
        // The log is synced so that every line written so far is in the file before it is read.
        app->logger()->sync();
        return slurp(app->logger()->logfile());
    }

    // Declared before app, so app is destroyed first and the environment is torn down after it.
    TestEnvironment env;
    std::unique_ptr<AppDelegate> app;
    int quits = 0;
};

}  // namespace

TEST_F(Launch, FirstLaunchShowsDefaults) {
    launch();
    EXPECT_FALSE(checked("chk_flipx"));
    EXPECT_FALSE(checked("chk_flipy"));
    EXPECT_EQ(text("edit_run"), "1");
    EXPECT_EQ(text("edit_window"), "");
    EXPECT_FALSE(checked("chk_window"));
    EXPECT_EQ(app->fitsPath().toStdString(), env.home());
    EXPECT_EQ(text("edit_orvikhost"), "");
    EXPECT_TRUE(app->configWindowWidget()->isVisible());
    // A first launch starts no camera; the configuration window is shown instead.
    EXPECT_EQ(app->camera(), nullptr) << "no autostart on a first launch";
    EXPECT_TRUE(std::filesystem::is_directory(env.supportFolder()));
    EXPECT_EQ(quits, 0);
}

TEST_F(Launch, RestoresStoredSettings) {
    const std::string data = env.root() + "/frames";
    std::filesystem::create_directories(data);
    YprefPutInt("kel_flipX", 1, false);
    YprefPutInt("kel_flipY", 0, false);
    YprefPutInt("kel_fileNumber", 41, false);
    YprefPutString("kel_window", "101:740 51:530", false);
    YprefPutInt("kel_useWindow", 1, false);
    YprefPutString("kel_fitspath", data, false);
    YprefPutString("kel_orvikhost", "observatory", false);
    // Reloading makes the stored values look like those of an earlier run of the program.
    YprefReloadForTests();  // as a new start of the program

    launch();
    EXPECT_TRUE(checked("chk_flipx"));
    EXPECT_FALSE(checked("chk_flipy"));
    EXPECT_EQ(text("edit_run"), "41");
    EXPECT_EQ(app->runNumber(), 41);
    EXPECT_EQ(text("edit_window"), "101:740 51:530");
    EXPECT_TRUE(checked("chk_window"));
    EXPECT_EQ(app->fitsPath().toStdString(), data);
    EXPECT_EQ(text("edit_orvikhost"), "observatory");
}

TEST_F(Launch, VanishedDataFolderFallsBackToHomeAndKeepsTheSetting) {
    const std::string gone = env.root() + "/deleted-folder";
    YprefPutString("kel_fitspath", gone, false);
    launch();
    // A data folder that no longer exists sends files to home, while the stored path stays
    // unchanged.
    EXPECT_EQ(app->fitsPath().toStdString(), env.home());
    EXPECT_EQ(YprefGetString("kel_fitspath", "", false), gone);
}

TEST_F(Launch, UnusableDataFolderOrSettingsFileIsToldInANoticeAndTheLog) {
    // A path under a regular file cannot be written by anyone, root included.
    const std::string file = env.root() + "/a-file";
    std::ofstream(file) << "x";
    const std::string settings = YprefPersonalPath();
    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::string told;
    };
    // The data-folder case puts a folder under a regular file. The settings case first resets the
    // data folder to home, so only the settings problem remains, then replaces the settings file
    // with a folder. Each case must add exactly one notice and the log line, and the program must
    // still show its configuration window.
    const Case cases[] = {
        {"data folder", [&] { YprefPutString("kel_fitspath", file + "/frames", false); },
         "the data folder " + file + "/frames cannot be written: files go to " + env.home()},
        {"settings",
         [&] {
             YprefPutString("kel_fitspath", env.home(), false);
             std::filesystem::remove(settings);
             std::filesystem::create_directories(settings);
         },
         "the settings cannot be saved: " + settings + " is a folder"},
    };
    for (const Case& c : cases) {
        c.spoil();
        const size_t notices = Notice::listSize();
        launch();
        EXPECT_NE(logText().find(c.told), std::string::npos) << c.what << ":\n" << logText();
        EXPECT_EQ(Notice::listSize(), notices + 1) << c.what;
        EXPECT_TRUE(app->configWindowWidget()->isVisible()) << "the program goes on";
        // Each case launches a fresh application.
        app.reset();
    }
}

TEST_F(Launch, WritesTheStartLineToTheLog) {
    launch();
    const std::string path = app->logger()->logfile();
    app->logger()->sync();
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    EXPECT_NE(content.str().find(", sharedSetup= 0 , UT= "), std::string::npos) << path << ":\n"
                                                                                << content.str();
    EXPECT_NE(content.str().find("user= "), std::string::npos);
}

// With nothing running, terminate quits at once and exactly once.
TEST_F(Launch, QuitWhileIdleIsImmediate) {
    launch();
    app->terminate();
    EXPECT_EQ(quits, 1);
}

// While a run is active, terminate only asks it to stop. No quit may come within 800 ms; a second
// terminate adds nothing; once the run ends, exactly one quit follows.
TEST_F(Launch, QuitDuringAcquisitionWaitsForTheRunToEnd) {
    launch();
    app->setRunning(true);
    app->terminate();
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(app->stop()) << "the running acquisition is asked to end";
    EXPECT_FALSE(waitFor([this] { return quits > 0; }, 800)) << "quit before the run ended";

    app->terminate();  // asking again changes nothing
    app->setRunning(false);
    EXPECT_TRUE(waitFor([this] { return quits > 0; }, 3000));
    EXPECT_EQ(quits, 1);
}
