#include "support/WorkerPool.h"

#include <cstdio>
#include <system_error>
#include <thread>

void WorkerPool::start(std::function<void()> job) {
    if (!job) return;
    try {
        std::thread(std::move(job)).detach();
    } catch (const std::system_error& e) {
        // No thread could be made (resource limit): the job is lost, say so.
        std::fprintf(stderr, "WorkerPool: cannot start a thread: %s\n", e.what());
    }
}
