#include "indi/ProtocolStream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace ProtocolStream {

bool keepProtocolClean() {
    int domain = 0;
    socklen_t length = sizeof(domain);
    if (getsockopt(STDOUT_FILENO, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) return false;
    if (length != sizeof(domain) || domain != AF_UNIX) return false;
    std::fflush(stdout);
    // glibc's stdout is an ordinary variable; libindidriver never uses it on a socket.
    stdout = stderr;
    return true;
}

}  // namespace ProtocolStream
