// The global background queue: work started without waiting for it.
#pragma once

#include <functional>

namespace WorkerPool {

// Starts `job` on a background thread of its own and returns at once. Every job gets its
// own (detached) thread, so a long job (a 40-second filter move) never delays another
// (a temperature poll). Jobs must end by themselves; the process does not wait for them.
void start(std::function<void()> job);

}  // namespace WorkerPool
