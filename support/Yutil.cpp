/*
 * Helpers for the rest of the program: locating resources, copying files, making folders, setting
 * permissions, reading string arrays from property lists, setting Qt control properties through
 * GuiThread, showing notices and opening URLs. The resource folder is a test override when one is
 * set, otherwise a folder next to the executable. YshowNotice first tries the freedesktop
 * Notifications service over the session D-Bus, and falls back to standard error plus the system
 * log.
 */
#include "support/Yutil.h"
#include "support/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "support/BuildInfo.h"
#include "support/GuiThread.h"
#include "support/PlistFile.h"
#include "support/Ysyslog.h"

namespace {

constexpr int kMillisPerSecond = 1000;
// Upper bound on the blocking Notify call in sendDesktopNotification.
constexpr int kNotifyCallTimeoutMs = 3000;  // the service answers at once; never the user
constexpr int kMaxPermissionDigit = 7;

std::mutex& resourceLock() {
    static std::mutex lock;
    return lock;
}

std::string& resourceOverride() {
    static std::string folder;
    return folder;
}

// Resolves /proc/self/exe; when the link cannot be read, the current folder "." is used instead.
std::string executableFolder() {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(".") : exe.parent_path().string();
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Loops over short writes and retries after EINTR; any other error stops the copy.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Copies until read returns 0, and stops with false on the first read or write error.
bool copyContents(int from, int to) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (!writeAll(to, buffer, static_cast<size_t>(n))) return false;
    }
}

// Desktop-notification urgency: 0 low, 1 normal, 2 critical.
unsigned char urgencyForLevel(int level) {
    // For example, level 0 gives low, 1 or -1 gives normal, and any other value (2, -2, 5) gives
    // critical.
    if (level == 0) return 0;
    if (level == 1 || level == -1) return 1;
    return 2;
}

bool sendDesktopNotification(const char* title, const char* message, int level, float timeout) {
    if (QCoreApplication::instance() == nullptr) return false;  // D-Bus needs the event loop
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                                       "/org/freedesktop/Notifications",
                                                       "org.freedesktop.Notifications", "Notify");
    QVariantMap hints;
    hints.insert("urgency", QVariant::fromValue(urgencyForLevel(level)));
    // A timeout of 2.5 seconds becomes 2500 ms. Zero or negative becomes 0, which the
    // Notifications specification treats as never expiring.
    const int expireMs = timeout > 0 ? static_cast<int>(timeout * kMillisPerSecond) : 0;
    // Notify arguments in order: application name, replaces-id 0 for a new notice, an empty icon,
    // summary, body, no actions, hints, expiry.
    call << QString::fromLatin1(astrelle::build::kExecutable) << 0u << QString()
         << QString::fromLatin1(title) << QString::fromLatin1(message) << QStringList() << hints
         << expireMs;
    // Waits up to kNotifyCallTimeoutMs; an error reply or a timeout counts as failure.
    const QDBusMessage reply = bus.call(call, QDBus::Block, kNotifyCallTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage;
}

}  // namespace

// The override is read under the lock. Next comes the build-tree "resources" folder beside the
// executable. The installed layout ../share/astrelle is returned without checking that it exists.
std::string YresourceFolder() {
    {
        std::lock_guard<std::mutex> guard(resourceLock());
        if (!resourceOverride().empty()) return resourceOverride();
    }
    const std::string exeFolder = executableFolder();
    std::string buildTree = exeFolder + "/resources";
    if (isDirectory(buildTree)) return buildTree;
    return exeFolder + "/../share/astrelle";
}

void YsetResourceFolderForTests(const std::string& folder) {
    std::lock_guard<std::mutex> guard(resourceLock());
    resourceOverride() = folder;
}

// For example, name "icon" with type "png" gives <resource folder>/icon.png. The result is null
// when that file does not exist.
const char* YresourcePath(const char* name, const char* type) {
    if (name == nullptr || name[0] == '\0') return nullptr;
    // A resource name is one file name; it never leads out of the resource folder.
    if (std::strchr(name, '/') != nullptr || (type != nullptr && std::strchr(type, '/'))) {
        return nullptr;
    }
    std::string path = YresourceFolder() + "/" + name;
    if (type != nullptr && type[0] != '\0') path += std::string(".") + type;
    if (access(path.c_str(), F_OK) != 0) return nullptr;
    // Interned for the rest of the run: callers may keep the pointer.
    static std::mutex internLock;
    // Set nodes never move, so each returned c_str stays valid, and asking twice for the same path
    // gives the same pointer.
    static std::set<std::string> interned;
    std::lock_guard<std::mutex> guard(internLock);
    return interned.insert(path).first->c_str();
}

// Truncates to fit with a terminating NUL. For example, size 4 with "hello" stores "hel". A null
// buffer or a size below 1 returns the buffer untouched.
char* YcharsFromString(const std::string& text, char* buffer, int size) {
    if (buffer == nullptr || size < 1) return buffer;
    const size_t room = static_cast<size_t>(size) - 1;
    const size_t n = text.size() < room ? text.size() : room;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return buffer;
}

// Gives nullopt unless the root is an array and every item in it is a string.
std::optional<std::vector<std::string>> YreadPlist(const std::string& path) {
    const PlistFile::Ptr root = PlistFile::load(path);
    if (!root || plist_get_node_type(root.get()) != PLIST_ARRAY) return std::nullopt;
    std::vector<std::string> items;
    const uint32_t count = plist_array_get_size(root.get());
    items.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        plist_t item = plist_array_get_item(root.get(), i);
        if (plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
        char* value = nullptr;
        plist_get_string_val(item, &value);
        items.emplace_back(value != nullptr ? value : "");
        std::free(value);
    }
    return items;
}

void YsetText(QObject* control, const char* text) {
    if (control == nullptr) return;
    const QString value = QString::fromUtf8(text != nullptr ? text : "");
    GuiThread::run([control, &value] { control->setProperty("text", value); });
}

void YsetEnabled(QObject* control, bool enabled) {
    if (control == nullptr) return;
    GuiThread::run([control, enabled] { control->setProperty("enabled", enabled); });
}

// Returns 0 when the desktop service took the notice, and 1 after the fallback to standard error
// and the system log.
int YshowNotice(const char* title, const char* message, int level, float timeout) {
    const char* safeTitle = title != nullptr ? title : "";
    const char* safeMessage = message != nullptr ? message : "";
    if (sendDesktopNotification(safeTitle, safeMessage, level, timeout)) return 0;
    std::fprintf(stderr, "%s: %s\n", safeTitle, safeMessage);
    YsysLog("%s: %s", safeTitle, safeMessage);
    return 1;
}

// Zero or negative durations return at once.
void Ysleep(int milliseconds) {
    if (milliseconds <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool YisWritableDir(const char* path) {
    if (path == nullptr) return false;
    return isDirectory(path) && access(path, W_OK) == 0;
}

bool YmakeDir(const char* path, bool intermediate) {
    if (path == nullptr || path[0] == '\0') return false;
    // Without intermediate, a folder that already exists makes mkdir fail. With intermediate, an
    // existing folder counts as success once isDirectory confirms it.
    if (!intermediate) return mkdir(path, 0777) == 0;  // the umask gives the default
    std::error_code error;
    std::filesystem::create_directories(path, error);
    return !error && isDirectory(path);
}

bool YsetPermissions(const char* path, int owner, int group, int other) {
    const auto valid = [](int digit) { return digit >= 0 && digit <= kMaxPermissionDigit; };
    if (path == nullptr || !valid(owner) || !valid(group) || !valid(other)) return false;
    // The digits are octal, so owner 7, group 5 and other 5 give 7*64+5*8+5 = 493, which is mode
    // 0755.
    const mode_t mode = static_cast<mode_t>(owner * 64 + group * 8 + other);
    return chmod(path, mode) == 0;
}

bool YcopyFile(const char* source, const char* destination) {
    if (source == nullptr || destination == nullptr) return false;
    const UniqueFd from(::open(source, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (from.get() < 0 || fstat(from.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Keeps every permission bit of the source, including setuid, setgid and sticky. These are
    // applied only after the contents are copied.
    const mode_t mode = st.st_mode & 07777;
    bool ok = false;
    {
        // O_EXCL makes the copy fail rather than overwrite an existing destination. In that case
        // nothing is unlinked, because the return comes before the cleanup.
        const UniqueFd to(::open(destination, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (to.get() < 0) return false;  // also when it already exists
        ok = copyContents(from.get(), to.get()) && fchmod(to.get(), mode) == 0;
    }
    // Removes a partly written copy, so a failure leaves no destination file behind.
    if (!ok) unlink(destination);
    return ok;
}

// Positive for dates in the past, in seconds with a fraction.
double YsecondsSince(std::chrono::system_clock::time_point date) {
    return std::chrono::duration<double>(std::chrono::system_clock::now() - date).count();
}

void YopenURL(const char* address) {
    if (address == nullptr || address[0] == '\0') return;
    // Needs a QGuiApplication; with a plain QCoreApplication or none, the address is only reported
    // on standard error.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
        std::fprintf(stderr, "YopenURL: no desktop session to open %s\n", address);
        return;
    }
    // fromUserInput accepts loose input, for example a bare host name is given an http scheme.
    const QUrl url = QUrl::fromUserInput(QString::fromUtf8(address));
    GuiThread::post([url] { QDesktopServices::openUrl(url); });
}
