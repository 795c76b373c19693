#include "support/Ypref.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "support/BuildInfo.h"
#include "support/PlistFile.h"
#include "support/Ylaunch.h"
#include "support/Ysyslog.h"
#include "support/Yutil.h"

namespace {

constexpr mode_t kSharedFileMode = 0666;  // any user may rewrite the shared settings

// ---- converting stored values --------------------------------------------------------------

// The integer value of a numeric text: leading blanks, a sign, digits; 0 when none.
long long leadingInteger(const char* text) {
    while (*text == ' ' || *text == '\t' || *text == '\n') ++text;
    errno = 0;
    const long long value = std::strtoll(text, nullptr, 10);
    return value;
}

double leadingDouble(const char* text) {
    while (*text == ' ' || *text == '\t' || *text == '\n') ++text;
    if (*text == '+') ++text;
    double value = 0;
    const char* end = text + std::strlen(text);
    // from_chars does not depend on the locale (a comma would not be a decimal point).
    std::from_chars(text, end, value);
    return value;
}

std::string stringValue(plist_t node) {
    char* value = nullptr;
    plist_get_string_val(node, &value);
    std::string text = value != nullptr ? value : "";
    std::free(value);
    return text;
}

int64_t integerValue(plist_t node) {
    uint64_t value = 0;
    plist_get_uint_val(node, &value);
    return static_cast<int64_t>(value);  // libplist keeps negative integers in two's complement
}

double realValue(plist_t node) {
    double value = 0;
    plist_get_real_val(node, &value);
    return value;
}

int clampToInt(long long value) {
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

int truncateToInt(double value) {
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(value);  // toward zero
}

bool boolValue(plist_t node) {
    uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
}

int asInt(plist_t node, int def) {
    switch (plist_get_node_type(node)) {
        case PLIST_UINT:
            return clampToInt(integerValue(node));
        case PLIST_REAL:
            return truncateToInt(realValue(node));
        case PLIST_BOOLEAN:
            return boolValue(node) ? 1 : 0;
        case PLIST_STRING:
            return clampToInt(leadingInteger(stringValue(node).c_str()));
        default:
            return def;
    }
}

double asDouble(plist_t node, double def) {
    switch (plist_get_node_type(node)) {
        case PLIST_UINT:
            return static_cast<double>(integerValue(node));
        case PLIST_REAL:
            return realValue(node);
        case PLIST_BOOLEAN:
            return boolValue(node) ? 1.0 : 0.0;
        case PLIST_STRING:
            return leadingDouble(stringValue(node).c_str());
        default:
            return def;
    }
}

std::string realText(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::optional<std::string> asString(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_STRING:
            return stringValue(node);
        case PLIST_UINT:
            return std::to_string(integerValue(node));
        case PLIST_REAL:
            return realText(realValue(node));
        case PLIST_BOOLEAN:
            return std::string(boolValue(node) ? "1" : "0");
        default:
            return std::nullopt;
    }
}

std::optional<YprefArray> asArray(plist_t node) {
    if (plist_get_node_type(node) != PLIST_ARRAY) return std::nullopt;
    YprefArray items;
    const uint32_t count = plist_array_get_size(node);
    for (uint32_t i = 0; i < count; ++i) {
        std::optional<std::string> item = asString(plist_array_get_item(node, i));
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
    }
    return items;
}

plist_t arrayNode(const YprefArray& value) {
    plist_t array = plist_new_array();
    for (const std::string& item : value)
        plist_array_append_item(array, plist_new_string(item.c_str()));
    return array;
}

plist_t intNode(int value) {
    return plist_new_uint(static_cast<uint64_t>(static_cast<int64_t>(value)));
}

bool isDictionary(const PlistFile::Ptr& node) {
    return node && plist_get_node_type(node.get()) == PLIST_DICT;
}

PlistFile::Ptr newDictionary() {
    return PlistFile::Ptr(plist_new_dict());
}

// ---- the personal store ---------------------------------------------------------------------

// Held in memory once read; every put writes the whole file through a temporary file and a
// rename, so readers of the file never see half of it.
class PersonalStore {
  public:
    // Never destroyed: detached workers may still save a setting while the program exits.
    static PersonalStore& instance() {
        static auto* store = new PersonalStore();
        return *store;
    }

    // Runs `fn` with the dictionary under the store's lock.
    template <typename Fn>
    auto withDictionary(Fn fn) {
        std::lock_guard<std::mutex> guard(lock_);
        ensureLoaded();
        return fn(static_cast<plist_t>(dictionary_.get()));
    }

    void put(const std::string& key, plist_t value) {
        std::lock_guard<std::mutex> guard(lock_);
        ensureLoaded();
        plist_dict_set_item(dictionary_.get(), key.c_str(), value);
        save();
    }

    void forget() {
        std::lock_guard<std::mutex> guard(lock_);
        dictionary_.reset();
    }

    static std::string path() {
        return YxdgFolder("XDG_CONFIG_HOME", ".config") + "/" + astrelle::build::kExecutable + "/" +
               astrelle::build::kBundleId + ".plist";
    }

  private:
    void ensureLoaded() {
        if (dictionary_) return;
        path_ = path();
        const std::optional<std::string> bytes = PlistFile::readAll(path_);
        if (bytes) {
            dictionary_ = PlistFile::parse(*bytes);
            if (!isDictionary(dictionary_)) {
                // Keep the damaged file for the user instead of overwriting it on the next put.
                const std::string kept = path_ + ".damaged";
                std::rename(path_.c_str(), kept.c_str());
                YsysLog("settings file %s cannot be read; kept as %s", path_.c_str(), kept.c_str());
                dictionary_.reset();
            }
        }
        if (!dictionary_) dictionary_ = newDictionary();
    }

    void save() {
        const std::string folder = path_.substr(0, path_.rfind('/'));
        YmakeDir(folder.c_str(), true);
        std::string temp = path_ + ".XXXXXX";
        const int fd = mkstemp(temp.data());
        if (fd < 0) {
            YsysLog("cannot write settings file %s: %s", path_.c_str(), std::strerror(errno));
            return;
        }
        const std::string xml = PlistFile::toXml(dictionary_.get());
        bool ok = true;
        size_t done = 0;
        while (ok && done < xml.size()) {
            const ssize_t n = ::write(fd, xml.data() + done, xml.size() - done);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) done += static_cast<size_t>(n);
        }
        ok = ok && fsync(fd) == 0;
        ok = (::close(fd) == 0) && ok;
        ok = ok && std::rename(temp.c_str(), path_.c_str()) == 0;
        if (!ok) {
            unlink(temp.c_str());
            YsysLog("cannot write settings file %s: %s", path_.c_str(), std::strerror(errno));
        }
    }

    std::mutex lock_;
    PlistFile::Ptr dictionary_;
    std::string path_;
};

// ---- the shared settings file ---------------------------------------------------------------

std::recursive_mutex& sharedLock() {
    static auto* lock = new std::recursive_mutex();  // outlives detached workers at exit
    return *lock;
}

// Null when missing, unreadable or not a dictionary.
PlistFile::Ptr loadShared() {
    PlistFile::Ptr dictionary = PlistFile::load(YprefSharedPath());
    return isDictionary(dictionary) ? std::move(dictionary) : PlistFile::Ptr();
}

// Rewrites the file in place: it may belong to another user who let everyone write it, and
// the folder need not be writable by us. Space is reserved before the first byte changes,
// so a full disk leaves the old file as it was. A symbolic link in the shared (world-
// writable) folder is not followed, so nobody can aim our write at another file.
bool writeShared(const std::string& xml) {
    const std::string path = YprefSharedPath();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          kSharedFileMode);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        const int reserved = posix_fallocate(fd, 0, static_cast<off_t>(xml.size()));
        ok = reserved == 0 || reserved == EOPNOTSUPP || reserved == EINVAL;
    }
    size_t done = 0;
    while (ok && done < xml.size()) {
        const ssize_t n =
            ::pwrite(fd, xml.data() + done, xml.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && ftruncate(fd, static_cast<off_t>(xml.size())) == 0;
    if (ok) fchmod(fd, kSharedFileMode);  // fails harmlessly on another user's file
    ok = (::close(fd) == 0) && ok;
    return ok;
}

// One shared write: load, set, write back; false when the write failed.
bool putShared(const char* key, plist_t value) {
    std::lock_guard<std::recursive_mutex> guard(sharedLock());
    PlistFile::Ptr dictionary = loadShared();
    if (!dictionary) dictionary = newDictionary();
    plist_dict_set_item(dictionary.get(), key, value);
    return writeShared(PlistFile::toXml(dictionary.get()));
}

// Runs `convert` on the node stored under `key`, or gives `missing`.
template <typename T, typename Fn>
T getValue(const char* key, bool shared, T missing, Fn convert) {
    if (key == nullptr) return missing;
    if (shared) {
        PlistFile::Ptr dictionary;
        {
            std::lock_guard<std::recursive_mutex> guard(sharedLock());
            dictionary = loadShared();
        }
        if (!dictionary) return missing;
        plist_t node = plist_dict_get_item(dictionary.get(), key);
        return node != nullptr ? convert(node) : missing;
    }
    return PersonalStore::instance().withDictionary([&](plist_t dictionary) {
        plist_t node = plist_dict_get_item(dictionary, key);
        return node != nullptr ? convert(node) : missing;
    });
}

}  // namespace

void YprefPutInt(const char* key, int value, bool shared) {
    if (key == nullptr) return;
    if (!shared) return PersonalStore::instance().put(key, intNode(value));
    if (!putShared(key, intNode(value))) YsysLog("%s(%s,%d) failed", "YprefPutInt", key, value);
}

int YprefGetInt(const char* key, int def, bool shared) {
    return getValue<int>(key, shared, def, [def](plist_t node) { return asInt(node, def); });
}

void YprefPutDouble(const char* key, double value, bool shared) {
    if (key == nullptr) return;
    if (!shared) return PersonalStore::instance().put(key, plist_new_real(value));
    if (!putShared(key, plist_new_real(value))) {
        YsysLog("%s(%s,%f) failed", "YprefPutDouble", key, value);
    }
}

double YprefGetDouble(const char* key, double def, bool shared) {
    return getValue<double>(key, shared, def, [def](plist_t node) { return asDouble(node, def); });
}

void YprefPutString(const std::string& key, const std::string& value, bool shared) {
    if (!shared) return PersonalStore::instance().put(key, plist_new_string(value.c_str()));
    if (!putShared(key.c_str(), plist_new_string(value.c_str()))) {
        YsysLog("%s(%s,%s) failed", "YprefPutString", key.c_str(), value.c_str());
    }
}

std::string YprefGetString(const std::string& key, const std::string& def, bool shared) {
    return getValue<std::string>(key.c_str(), shared, def,
                                 [&def](plist_t node) { return asString(node).value_or(def); });
}

void YprefPutArray(const char* key, const YprefArray& value, bool shared) {
    if (key == nullptr) return;
    if (!shared) return PersonalStore::instance().put(key, arrayNode(value));
    if (!putShared(key, arrayNode(value))) {
        YsysLog("%s(%s,%p) failed", "YprefPutArray", key, static_cast<const void*>(&value));
    }
}

std::optional<YprefArray> YprefGetArray(const char* key, bool shared) {
    // Carried as a pointer so that a missing value needs no empty optional to be copied.
    std::shared_ptr<YprefArray> found = getValue<std::shared_ptr<YprefArray>>(
        key, shared, nullptr, [](plist_t node) -> std::shared_ptr<YprefArray> {
            std::optional<YprefArray> items = asArray(node);
            return items ? std::make_shared<YprefArray>(std::move(*items)) : nullptr;
        });
    if (!found) return std::nullopt;
    return std::move(*found);
}

std::string YprefPersonalPath() {
    return PersonalStore::path();
}

std::string YprefSharedPath() {
    return YsharedFolder() + "/Preferences/" + astrelle::build::kBundleId + ".plist";
}

void YprefReloadForTests() {
    PersonalStore::instance().forget();
}
