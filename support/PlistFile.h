// Property-list files through libplist: reading (XML or binary) and writing (XML).
#pragma once

#include <plist/plist.h>

#include <memory>
#include <optional>
#include <string>

class PlistFile {
  public:
    struct Free {
        void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
    };
    using Ptr = std::unique_ptr<void, Free>;

    // Largest file we read whole; anything bigger is not one of our files.
    static constexpr size_t kMaxFileBytes = 64u << 20;

    // The whole file, or nothing when it is missing, unreadable, not a regular file or too big.
    static std::optional<std::string> readAll(const std::string& path);
    // The parsed property list (XML or binary form), or null.
    static Ptr parse(const std::string& bytes);
    // readAll + parse.
    static Ptr load(const std::string& path);
    // The XML form of `node`.
    static std::string toXml(plist_t node);
};
