#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "TestEnvironment.h"
#include "app/AppDelegate.h"

// The control named `name` in any of the controller's three windows.
template <typename T>
T* findControl(const AppDelegate& app, const char* name) {
    for (QWidget* root :
         {static_cast<QWidget*>(app.configWindowWidget()), static_cast<QWidget*>(app.mainWindow()),
          static_cast<QWidget*>(app.preferencesPanel())}) {
        if (T* child = root->findChild<T*>(name)) return child;
    }
    ADD_FAILURE() << "no control " << name;
    return nullptr;
}

// The controller launched in a private home with a simulated camera (and wheel), with
// helpers to use its controls as a user would.
class AppFixture : public testing::Test {
  protected:
    static constexpr int kWait = 20000;  // generous: the machine may be busy

    void SetUp() override;
    void TearDown() override;
    // Simulator configurations for this fixture (see docs/simulated-*.md).
    virtual const char* camera() const { return "camera width=320 height=240 bits=16"; }
    virtual const char* wheels() const { return "none"; }

    void launch();
    // Start-up takes a first exposure by itself; wait for it to have ended.
    void startUp();
    void waitIdle() const;
    // One exposure with the exposure button; waits for it to end.
    void expose();
    // Types into a field and sends its action as Return would.
    void setField(const char* name, const char* value);

    template <typename T>
    T* find(const char* name) const {
        return findControl<T>(*app, name);
    }
    QString text(const char* field) const { return find<QLineEdit>(field)->text(); }

    TestEnvironment env;
    std::string data;
    std::unique_ptr<AppDelegate> app;
    int quits = 0;
};

std::string slurp(const std::string& path);
