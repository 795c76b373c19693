// Hand-offs to the Qt GUI thread (the thread of the QCoreApplication instance).
// Every use of the GUI thread from other threads goes through these.
#pragma once

#include <functional>

namespace GuiThread {

// True on the GUI thread, and also when there is no QCoreApplication at all (tools and
// unit tests without an application: then the caller's thread stands in for it).
bool isCurrent();

// Runs `fn` on the GUI thread and waits until it has returned. On the GUI thread (or
// without an application) it is called directly, so this never deadlocks on itself.
// The caller must not hold anything the GUI thread needs meanwhile.
void run(const std::function<void()>& fn);

// Queues `fn` to run on the GUI thread after the current event and returns at once
// (also when called on the GUI thread). Without an application it is called directly.
void post(std::function<void()> fn);

}  // namespace GuiThread
