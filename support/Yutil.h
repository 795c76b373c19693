// Small helpers over platform services that many parts of the program use.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

class QObject;

// Full path of the application resource "<name>.<type>" (type may be null or empty: no
// extension), or null when there is none. Resources are looked for in YresourceFolder().
// The text stays valid for the whole run (interned), so callers need not copy it.
const char* YresourcePath(const char* name, const char* type);
// The resource folder: <executable's folder>/resources when it exists (build tree), else
// <executable's folder>/../share/astrelle (installed layout).
std::string YresourceFolder();
// Test hook: looks for resources in `folder` instead (empty restores the default).
void YsetResourceFolderForTests(const std::string& folder);

// Copies `text` (UTF-8) into `buffer` as a NUL-terminated C string of at most size - 1
// bytes; a longer text is cut in bytes (a UTF-8 sequence may be split). `size` counts the
// NUL and must be at least 1; with a null buffer or size < 1 nothing is written. Returns
// `buffer`.
char* YcharsFromString(const std::string& text, char* buffer, int size);

// Reads a property-list file (XML or binary) whose root is an array of strings, such as
// filters.xml. std::nullopt when the file cannot be read or parsed, when the root is not
// an array, or when an element is not a string.
std::optional<std::vector<std::string>> YreadPlist(const std::string& path);

// Sets the control's "text" property on the GUI thread and waits until it is done (a
// direct call on the GUI thread). A null control is ignored.
void YsetText(QObject* control, const char* text);
// Sets the control's "enabled" property on the GUI thread and waits (as YsetText).
void YsetEnabled(QObject* control, bool enabled);

// Raises a desktop notification (org.freedesktop.Notifications over the session D-Bus)
// with the title as summary and the message as body; level 0 is a note, 1 or -1 a caution,
// any other value a stop (the notification's urgency); timeout in seconds, 0 = until
// dismissed. Never waits for the user. Without a notification service the title and the
// message go to standard error and the system log. Returns 0 when the notification
// service took it, 1 when it fell back to standard error.
int YshowNotice(const char* title, const char* message, int level, float timeout);

// Suspends the calling thread for `milliseconds` (nothing for values <= 0).
void Ysleep(int milliseconds);

// True only when `path` exists, is a folder and is writable by the process.
bool YisWritableDir(const char* path);
// Creates the folder with default permissions; with `intermediate` also its missing
// parents. True when created, and with `intermediate` also when it already is a folder;
// false on failure (also when it exists and `intermediate` is false).
bool YmakeDir(const char* path, bool intermediate);
// Sets the permission bits of `path` to owner*64 + group*8 + other (each digit 0-7).
// False on failure or when a digit is out of range.
bool YsetPermissions(const char* path, int owner, int group, int other);
// Copies a regular file with its permission bits; fails (false) when the destination
// already exists or the source cannot be read. A failed copy leaves no destination file.
bool YcopyFile(const char* source, const char* destination);

// Seconds from `date` until now (positive for a date in the past).
double YsecondsSince(std::chrono::system_clock::time_point date);

// Opens the address (a web page, or a file:// address) with the desktop's default handler.
// Needs a running Qt GUI application; otherwise it writes a line on standard error.
void YopenURL(const char* address);
