/*
 * Parses the command line into ServerOptions from left to right: later options override earlier
 * ones, and the first bad one ends the parse with a message in *error. optionValue() recognises an
 * option in either spelling and may advance the index past its value. parseNumber() and
 * parseSeconds() check whole-word numbers against a range, and isLoopback() tells the server
 * whether to warn about its address.
 */
#include "orvik-server/ServerOptions.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orviksrv {

namespace {

constexpr long kMaxPort = 65535;

bool parseNumber(const char* text, long low, long high, long* value) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // strtol accepts leading blanks and a sign. *end must reach the terminator, so "8x" fails, and
    // a value past long sets errno.
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    *value = v;
    return true;
}

bool parseSeconds(const char* text, double low, double high, double* value) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    // The negated range test also turns down NaN, for which both comparisons are false, as well as
    // any value under low or over high.
    if (errno != 0 || *end != '\0' || !(v >= low && v <= high)) return false;
    *value = v;
    return true;
}

// "--name=value" or "--name value": the value, advancing i past what was used.
const char* optionValue(int argc, const char* const* argv, int* i, const char* name) {
    const char* arg = argv[*i];
    const size_t len = std::strlen(name);
    // This is only a prefix match: "--portx" matches "--port" here, but the next checks reject it,
    // and it then falls through to "unknown option".
    if (std::strncmp(arg, name, len) != 0) return nullptr;
    if (arg[len] == '=') return arg + len + 1;
    if (arg[len] != '\0') return nullptr;
    // A name with no following argument yields "", which every caller's check refuses, so "--port"
    // alone gives the port error.
    if (*i + 1 >= argc) return "";
    // The next argument is consumed as the value, so the for loop in parseOptions() skips it.
    ++*i;
    return argv[*i];
}

}  // namespace

bool isLoopback(const std::string& address) {
    in_addr a{};
    return inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

ParseResult parseOptions(int argc, const char* const* argv, ServerOptions* options,
                         std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Help is returned at once, even when later arguments are bad; a bad argument earlier in
        // the line has already ended the parse with Error.
        if (arg == "--help" || arg == "-h") return ParseResult::Help;
        long number = 0;
        if (const char* v = optionValue(argc, argv, &i, "--listen")) {
            in_addr a{};
            // Only text that inet_pton reads as a dotted IPv4 address is ever stored in
            // options->listen.
            if (inet_pton(AF_INET, v, &a) != 1) {
                *error = std::string("--listen needs a dotted IPv4 address, not \"") + v + "\"";
                return ParseResult::Error;
            }
            options->listen = v;
        } else if (const char* v = optionValue(argc, argv, &i, "--port")) {
            if (!parseNumber(v, 0, kMaxPort, &number)) {
                *error = std::string("--port needs a number from 0 to 65535, not \"") + v + "\"";
                return ParseResult::Error;
            }
            // Port 0 is allowed and lets the kernel choose a port; run() logs the real one.
            options->port = static_cast<uint16_t>(number);
        } else if (const char* v = optionValue(argc, argv, &i, "--max-clients")) {
            if (!parseNumber(v, 1, kMostClients, &number)) {
                *error = std::string("--max-clients needs a number from 1 to ") +
                         std::to_string(kMostClients) + ", not \"" + v + "\"";
                return ParseResult::Error;
            }
            options->maxClients = static_cast<int>(number);
        } else if (const char* v = optionValue(argc, argv, &i, "--idle-timeout")) {
            // Parsed straight into options->idleTimeoutS. parseSeconds() writes only a value in
            // range, so on failure the field keeps its previous value.
            if (!parseSeconds(v, kShortestIdleTimeoutS, kLongestIdleTimeoutS,
                              &options->idleTimeoutS)) {
                *error = std::string("--idle-timeout needs seconds from 0.05 to 86400, not \"") +
                         v + "\"";
                return ParseResult::Error;
            }
        } else {
            *error = "unknown option \"" + arg + "\"";
            return ParseResult::Error;
        }
    }
    return ParseResult::Run;
}

std::string usageText(const char* program) {
    return std::string("usage: ") + program +
           " [--listen ADDRESS] [--port N] [--max-clients N] [--idle-timeout S]\n"
           "\n"
           "Serves the camera (camera SDK libKolviCamera2) and the filter wheel\n"
           "(libTevraFilter) of this computer to Astrelle over TCP.\n"
           "\n"
           "  --listen ADDRESS   IPv4 address to listen on (default 127.0.0.1)\n"
           "  --port N           TCP port (default 52311; 0 picks a free port)\n"
           "  --max-clients N    clients served at once (default 8, at most 64)\n"
           "  --idle-timeout S   close a client that completes no request for S seconds\n"
           "                     (default 60; fractions allowed)\n"
           "  --help             this text\n"
           "\n"
           "WARNING: the protocol has no authentication and no encryption. Anyone who\n"
           "can reach the listening address can drive the camera and the filter wheel.\n"
           "The server therefore listens on loopback only unless --listen names another\n"
           "address; do that only on a network you trust (or reach the server through\n"
           "an SSH tunnel).\n"
           "\n"
           "Stop it with Ctrl-C (SIGINT) or SIGTERM.\n";
}

}  // namespace orviksrv
