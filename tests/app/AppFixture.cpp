/*
 * Drives the controller as a user would. SetUp exports the simulator settings the subclass picks,
 * creates a data folder under the private root and stores it as the data-path preference before
 * launch, so start-up finds it. launch counts each quit the controller asks for. TearDown waits
 * for any run to end, terminates the controller and waits for that count. The helpers wait until
 * lastImage changes and no run is going.
 */
#include "AppFixture.h"

#include <fstream>
#include <sstream>

#include "support/Ypref.h"

std::string slurp(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

void AppFixture::SetUp() {
    setenv("KOLVI_SIM", camera(), 1);
    setenv("TEVRA_SIM", wheels(), 1);
    data = env.root() + "/frames";
    std::filesystem::create_directories(data);
    YprefPutString("kel_fitspath", data, false);
    launch();
}

void AppFixture::TearDown() {
    // app is null when SetUp stopped before launch, and then there is nothing to end.
    if (!app) return;
    waitIdle();
    app->terminate();
    waitFor([this] { return quits > 0; }, kWait);
}

void AppFixture::launch() {
    app = std::make_unique<AppDelegate>();
    app->setQuitHandler([this] { ++quits; });
    app->applicationDidFinishLaunching();
}

void AppFixture::startUp() {
    find<QPushButton>("but_startup")->click();
    ASSERT_NE(app->camera(), nullptr);
    ASSERT_TRUE(waitFor([this] { return app->lastImage().has_value(); }, kWait));
    waitIdle();
}

void AppFixture::waitIdle() const {
    waitFor([this] { return !app->running(); }, kWait);
}

void AppFixture::expose() {
    const auto before = app->lastImage();
    find<QPushButton>("but_image")->click();
    ASSERT_TRUE(waitFor([&] { return app->lastImage() != before && !app->running(); }, kWait));
}

void AppFixture::setField(const char* name, const char* value) {
    QLineEdit* field = find<QLineEdit>(name);
    field->setText(value);
    field->setModified(true);
    emit field->editingFinished();
}
