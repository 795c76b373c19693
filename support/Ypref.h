// The settings store: typed values under text keys, in one of two stores.
//
// shared == false: the personal store, the file
//   $XDG_CONFIG_HOME/Astrelle/<bundle id>.plist (default ~/.config/...), an XML property list
//   that keeps the type of every value (integer, real, string, array of strings). It is held
//   in memory, guarded by a mutex, and rewritten atomically (temporary file + rename) on
//   every put, so it is safe from any thread and a crash never leaves half a file.
// shared == true: the machine-wide file YsharedFolder()/Preferences/<bundle id>.plist,
//   loaded whole for every read and every write, rewritten in place, mode 0666, serialised
//   within the process by one recursive lock. A missing or unparseable file reads as empty.
//   A failed write goes to the system log ("YprefPutInt(key,value) failed" etc.).
//
// Getters return the default when the key is missing. Conversions: an int read of a real
// truncates toward zero (2.7 -> 2, -2.7 -> -2); a numeric read of a string parses its
// leading number (0 when there is none); a string read of a number gives its text; any other
// mismatch (an array read as a number, a number read as an array) gives the default.
// None of these functions fails visibly or throws.
#pragma once

#include <optional>
#include <string>
#include <vector>

using YprefArray = std::vector<std::string>;

void YprefPutInt(const char* key, int value, bool shared);
int YprefGetInt(const char* key, int def, bool shared);
void YprefPutDouble(const char* key, double value, bool shared);
double YprefGetDouble(const char* key, double def, bool shared);
void YprefPutString(const std::string& key, const std::string& value, bool shared);
std::string YprefGetString(const std::string& key, const std::string& def, bool shared);
void YprefPutArray(const char* key, const YprefArray& value, bool shared);
// std::nullopt when nothing (or something that is not an array) is stored under the key.
std::optional<YprefArray> YprefGetArray(const char* key, bool shared);

// Paths of the two files (for tools and tests).
std::string YprefPersonalPath();
std::string YprefSharedPath();
// Test hook: forgets the personal store held in memory, as a restart of the program would;
// the next call reads the file again (from the current $XDG_CONFIG_HOME).
void YprefReloadForTests();
