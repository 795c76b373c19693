// The command line of orvik-server.
#pragma once

#include <cstdint>
#include <string>

#include "remote/OrvikProtocol.h"

namespace orviksrv {

constexpr const char* kDefaultListen = "127.0.0.1";
constexpr uint16_t kDefaultPort = orvik::kDefaultPort;
constexpr int kDefaultMaxClients = 8;
constexpr int kMostClients = 64;
// A client that completes no request for this long is closed, so that idle or trickling
// clients cannot keep the places of others.
constexpr double kDefaultIdleTimeoutS = 60;
constexpr double kShortestIdleTimeoutS = 0.05;
constexpr double kLongestIdleTimeoutS = 86400;

struct ServerOptions {
    std::string listen = kDefaultListen;  // dotted IPv4 address to listen on
    uint16_t port = kDefaultPort;         // 0: any free port (the log names it)
    int maxClients = kDefaultMaxClients;
    double idleTimeoutS = kDefaultIdleTimeoutS;
};

enum class ParseResult { Run, Help, Error };

// Reads argv into `options`; on Error `error` says what was wrong.
ParseResult parseOptions(int argc, const char* const* argv, ServerOptions* options,
                         std::string* error);

// The --help text, warning included.
std::string usageText(const char* program);

// True for an address in 127.0.0.0/8.
bool isLoopback(const std::string& address);

}  // namespace orviksrv
