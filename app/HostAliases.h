#pragma once

#include <string>

// Site servers that observers may name by a short alias instead of an address.
// The comparison is exact and case-sensitive; any other host is used as typed.
namespace HostAliases {

struct Alias {
    const char* name;
    const char* address;
};

// The built-in table (loopback addresses by default: set the site's servers here).
inline constexpr Alias kAliases[] = {
    {"observatory", "127.0.0.1"},
    {"dome", "127.0.0.2"},
};

inline std::string resolve(const std::string& host) {
    for (const Alias& alias : kAliases)
        if (host == alias.name) return alias.address;
    return host;
}

}  // namespace HostAliases
