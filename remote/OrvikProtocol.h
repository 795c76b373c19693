// Values of the remote device protocol that both its client and orvik-server rely on.
#pragma once

namespace orvik {

// The TCP port orvik-server listens on unless told otherwise.
constexpr int kDefaultPort = 52311;

// The server's own statuses start here; the device libraries' codes stay below. A count
// reply at or above it (for example 104, "server full") is a status, never a count.
constexpr int kFirstServerStatus = 100;

// Splits the reply to a count request ("KolviGetNum", "TevraGetNum"): 0 with the count, or
// with a count of 0 the server's status or the client's negative "no count".
inline int countOrStatus(int reply, int* count) {
    const bool status = reply < 0 || reply >= kFirstServerStatus;
    *count = status ? 0 : reply;
    return status ? reply : 0;
}

}  // namespace orvik
