// orvik-server: serves this computer's camera and filter wheel to Astrelle over TCP.
#include <cstdio>
#include <string>

#include "orvik-server/OrvikServer.h"
#include "orvik-server/ServerOptions.h"

int main(int argc, char** argv) {
    orviksrv::ServerOptions options;
    std::string error;
    // Help goes to stdout with exit code 0. A parse error goes to stderr with the parser's message
    // and exit code 2.
    switch (orviksrv::parseOptions(argc, argv, &options, &error)) {
        case orviksrv::ParseResult::Help:
            std::fputs(orviksrv::usageText(argv[0]).c_str(), stdout);
            return 0;
        case orviksrv::ParseResult::Error:
            std::fprintf(stderr, "orvik-server: %s (see --help)\n", error.c_str());
            return 2;
        case orviksrv::ParseResult::Run:
            break;
    }
    // Only ParseResult::Run gets here. The server's run() result becomes the process exit status.
    return orviksrv::OrvikServer(options).run();
}
