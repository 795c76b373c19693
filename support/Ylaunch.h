// Launch-time helpers: bundle information, the support folder, App Nap.
#pragma once

#include <string>

// Stores newly allocated C strings (never freed) through each non-null pointer:
// executable name, build string, version string, a notice text of the bundle information,
// the resource folder and the bundle identifier. A value that is missing stores null.
// Returns true when every requested value was found. The values are build-time constants,
// so there always is a "bundle".
bool YbundleInfo(char** executable, char** build, char** version, char** info = nullptr,
                 char** resources = nullptr, char** identifier = nullptr);

// The application's support folder: <base>/Astrelle where <base> is
// $XDG_DATA_HOME (default ~/.local/share) or, when `shared`, YsharedFolder() + "/Application
// Support". Creates the folder when nothing exists there (shared: mode 0777 so every user
// may write). The outcome of the creation is ignored. Stores a newly allocated copy of the
// path through `path` (when not null) and returns it; the copy is never freed.
char* YsupportFolder(char** path, bool shared);

// There is no App Nap on Linux: always true.
bool YcheckAppNap();

// The machine-wide shared folder (build-time ASTRELLE_SHARED_DIR).
std::string YsharedFolder();
// Test hook: points the shared folder elsewhere (empty restores the build-time value).
void YsetSharedFolderForTests(const std::string& folder);

// The user's home folder ($HOME, else the password database entry).
std::string YhomeFolder();
// $<variable> when set to an absolute path, else $HOME/<fallback> (XDG base directories).
std::string YxdgFolder(const char* variable, const char* fallback);
