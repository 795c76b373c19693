// Small helpers shared by the FITS tests: a private temporary folder and whole-file reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A fresh folder under TMPDIR (or /tmp), removed with everything in it at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Creates (and returns) a sub-folder.
    std::string makeDir(const std::string& name) const;

  private:
    std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
// Card `index` (0-based) of a file's header text.
std::string cardAt(const std::string& bytes, size_t index);
// Text padded with spaces (or cut) to exactly 80 characters.
std::string pad80(const std::string& text);
// Text padded with spaces to `column` characters (column counted from 1, so the next
// character lands in column + 1).
std::string padTo(const std::string& text, size_t column);
// The target of a symbolic link, empty when there is none.
std::string linkTarget(const std::string& path);
bool exists(const std::string& path);

// A synthetic FITS file: the given cards (each padded to 80), END, fill to a block, then
// `data` as it stands (no padding unless the caller adds it).
std::string makeFitsBytes(const std::vector<std::string>& cards, const std::string& data,
                          bool withEnd = true);
// Big-endian bytes of 16- and 32-bit values.
std::string be16(const std::vector<int>& values);
std::string be32(const std::vector<int32_t>& values);

// Runs a program with arguments, collecting standard output and error; returns its exit
// status (or -1 when it could not be run).
int runProgram(const std::vector<std::string>& argv, std::string* output);
