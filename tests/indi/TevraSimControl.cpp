// Preloaded beside the simulated wheels into a driver under test, so that a test in another
// process can unplug a wheel: it reads lines "unplug N" / "plug N" from the FIFO named by
// TEVRASIM_CONTROL and passes them to the simulator. Only the program named by
// TEVRASIM_CONTROL_PROGRAM listens (LD_PRELOAD reaches indiserver and every driver).
#include <errno.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "sim/hid-wheel/TevraSim.h"

namespace {

void serve(const std::string& fifo) {
    for (;;) {
        std::ifstream in(fifo);  // blocks until a writer opens the FIFO
        if (!in) return;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string verb;
            int wheel = 0;
            if (!(words >> verb >> wheel)) continue;
            if (verb == "unplug") tevrasim_plug(wheel, false);
            if (verb == "plug") tevrasim_plug(wheel, true);
        }
    }
}

struct Start {
    Start() {
        const char* fifo = std::getenv("TEVRASIM_CONTROL");
        const char* program = std::getenv("TEVRASIM_CONTROL_PROGRAM");
        if (program != nullptr && std::string(program) != program_invocation_short_name) return;
        if (fifo != nullptr && fifo[0] != '\0') std::thread(serve, std::string(fifo)).detach();
    }
} start;

}  // namespace
