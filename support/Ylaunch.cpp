#include "support/Ylaunch.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "support/BuildInfo.h"
#include "support/Yutil.h"

namespace {

constexpr mode_t kSharedFolderMode = 0777;  // every user may read, write and enter

std::mutex& sharedFolderLock() {
    static std::mutex lock;
    return lock;
}

std::string& sharedFolderOverride() {
    static std::string folder;
    return folder;
}

// A copy that lives for the rest of the run, as the callers expect of these values.
char* keptCopy(const std::string& text) {
    return strdup(text.c_str());
}

// Stores a copy of `value` (null when it is empty) and tells whether it was found.
bool storeValue(char** out, const char* value) {
    if (out == nullptr) return true;
    const bool found = value != nullptr && value[0] != '\0';
    *out = found ? keptCopy(value) : nullptr;
    return found;
}

}  // namespace

bool YbundleInfo(char** executable, char** build, char** version, char** info, char** resources,
                 char** identifier) {
    using namespace astrelle::build;
    const std::string infoText = std::string(kExecutable) + " " + kVersion + " (" + kBuild + ")";
    const std::string resourceFolder = YresourceFolder();
    bool all = storeValue(executable, kExecutable);
    all = storeValue(build, kBuild) && all;
    all = storeValue(version, kVersion) && all;
    all = storeValue(info, infoText.c_str()) && all;
    all = storeValue(resources, resourceFolder.c_str()) && all;
    all = storeValue(identifier, kBundleId) && all;
    return all;
}

char* YsupportFolder(char** path, bool shared) {
    const std::string base = shared ? YsharedFolder() + "/Application Support"
                                    : YxdgFolder("XDG_DATA_HOME", ".local/share");
    const std::string folder = base + "/" + astrelle::build::kExecutable;
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) {
        // The personal base (~/.local/share) may not exist yet on a fresh account, so both
        // forms make the missing parents.
        if (YmakeDir(folder.c_str(), true) && shared) {
            chmod(folder.c_str(), kSharedFolderMode);  // past the umask
        }
    }
    char* copy = keptCopy(folder);
    if (path != nullptr) *path = copy;
    return copy;
}

bool YcheckAppNap() {
    return true;
}

std::string YsharedFolder() {
    std::lock_guard<std::mutex> guard(sharedFolderLock());
    return sharedFolderOverride().empty() ? std::string(astrelle::build::kSharedDir)
                                          : sharedFolderOverride();
}

void YsetSharedFolderForTests(const std::string& folder) {
    std::lock_guard<std::mutex> guard(sharedFolderLock());
    sharedFolderOverride() = folder;
}

std::string YhomeFolder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return home;
    const passwd* entry = getpwuid(getuid());
    if (entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
    return "/";
}

std::string YxdgFolder(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') return value;
    std::string home = YhomeFolder();
    if (home.size() > 1 && home.back() == '/') home.pop_back();
    return (home == "/" ? "" : home) + "/" + fallback;
}
