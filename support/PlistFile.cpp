/*
 * Reads a property-list file whole, parses the bytes with libplist into a Ptr that frees the tree
 * when dropped, and turns a node back into XML text. load chains readAll and parse, and a failure
 * at either step gives a null Ptr.
 */
#include "support/PlistFile.h"
#include "support/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace {}  // namespace

std::optional<std::string> PlistFile::readAll(const std::string& path) {
    // Non-blocking so that a FIFO put in place of the file cannot hang us.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // The size is checked before reading and again while reading, because the file may grow
    // between fstat and the last read.
    if (static_cast<unsigned long long>(st.st_size) > kMaxFileBytes) return std::nullopt;
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        bytes.append(buffer, static_cast<size_t>(n));
        if (bytes.size() > kMaxFileBytes) return std::nullopt;
    }
    return bytes;
}

PlistFile::Ptr PlistFile::parse(const std::string& bytes) {
    // plist_from_memory takes a 32-bit length, so longer input is refused here rather than
    // truncated by the cast.
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return Ptr();
    plist_t root = nullptr;
    // root starts null, so a parse that sets nothing yields a null Ptr.
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    return Ptr(root);
}

PlistFile::Ptr PlistFile::load(const std::string& path) {
    const std::optional<std::string> bytes = readAll(path);
    return bytes ? parse(*bytes) : Ptr();
}

std::string PlistFile::toXml(plist_t node) {
    char* xml = nullptr;
    uint32_t length = 0;
    // When no XML comes back, the result is an empty string.
    plist_to_xml(node, &xml, &length);
    std::string text;
    if (xml != nullptr) {
        text.assign(xml, length);
        plist_to_xml_free(xml);
    }
    return text;
}
