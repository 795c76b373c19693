/*
 * Test helpers for the FITS tests. They make a private scratch folder, read and write whole files
 * as byte strings, and build synthetic FITS bytes from 80-character cards filled out to whole
 * 2880-byte blocks. They also encode big-endian samples and run a child program while collecting
 * its combined output. TempDir creates its folder in the constructor, and the destructor restores
 * owner permissions on sub-folders before the recursive removal, so folders a test locked can
 * still be emptied. cardAt, pad80 and makeFitsBytes share the same card and block sizes, so a
 * header built here splits back into cards at the same offsets.
 */
#include "FitsTestSupport.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace {
// A FITS header card is 80 characters, and headers and data come in blocks of 2880 bytes, which is
// 36 cards.
constexpr size_t kCard = 80;
constexpr size_t kBlock = 2880;
}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/astrelle-fits-XXXXXX";
    // mkdtemp rewrites the trailing six X characters in place, so the template is copied into a
    // writable, NUL-terminated buffer rather than passed as the string's own storage.
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Folders made read-only by a test must become writable again to be removed.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, ec)) {
        // Symlinks are skipped so that permissions on a link's target outside the folder are left
        // alone; the error_code overloads report failures in ec instead of throwing.
        if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::makeDir(const std::string& name) const {
    std::string dir = file(name);
    std::filesystem::create_directories(dir);
    return dir;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string cardAt(const std::string& bytes, size_t index) {
    // Returns an empty string when the card would run past the end: with 100 bytes, index 1 needs
    // bytes 80 to 159, (1+1)*80 = 160 > 100, so it gets nothing.
    if ((index + 1) * kCard > bytes.size()) return std::string();
    return bytes.substr(index * kCard, kCard);
}

std::string pad80(const std::string& text) {
    std::string card = text;
    // resize both pads a short text with spaces and cuts a long one, so the result is always
    // exactly one card.
    card.resize(kCard, ' ');
    return card;
}

std::string padTo(const std::string& text, size_t column) {
    std::string padded = text;
    // Unlike pad80, text already longer than `column` comes back unchanged, never cut.
    if (padded.size() < column) padded.resize(column, ' ');
    return padded;
}

std::string linkTarget(const std::string& path) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(path, ec);
    return ec ? std::string() : target.string();
}

bool exists(const std::string& path) {
    struct stat st {};
    // lstat looks at the link itself, so a symlink whose target is gone still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::string makeFitsBytes(const std::vector<std::string>& cards, const std::string& data,
                          bool withEnd) {
    std::string header;
    for (const auto& c : cards) header += pad80(c);
    if (withEnd) header += pad80("END");
    // Rounds up to a whole block with spaces: three cards plus END are 320 bytes and become 2880;
    // 37 cards (2960 bytes) become 5760. With no cards and no END the header stays empty.
    header.resize((header.size() + kBlock - 1) / kBlock * kBlock, ' ');
    return header + data;
}

std::string be16(const std::vector<int>& values) {
    std::string bytes;
    for (int v : values) {
        const auto u = static_cast<uint16_t>(v);
        // High byte first; a negative value wraps through uint16_t, so -1 gives FF FF.
        bytes += static_cast<char>(u >> 8);
        bytes += static_cast<char>(u & 0xFF);
    }
    return bytes;
}

std::string be32(const std::vector<int32_t>& values) {
    std::string bytes;
    for (int32_t v : values) {
        const auto u = static_cast<uint32_t>(v);
        // Shifts of 24, 16, 8 and 0 emit the bytes most significant first.
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes += static_cast<char>((u >> shift) & 0xFF);
    }
    return bytes;
}

int runProgram(const std::vector<std::string>& argv, std::string* output) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and standard error both go into the pipe's write end, and the child closes
    // the read end so that only this process holds it.
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH for args[0], and passing environ gives the child this process's
    // environment.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipefd[1]);
    std::string collected;
    char chunk[4096];
    ssize_t n;
    // read returns 0 only after every write end is closed: this process's at the close above, the
    // child's when it exits. Draining the pipe before waitpid keeps a chatty child from blocking
    // on a full pipe.
    while ((n = read(pipefd[0], chunk, sizeof chunk)) > 0)
        collected.append(chunk, static_cast<size_t>(n));
    close(pipefd[0]);
    if (output != nullptr) *output = collected;
    // When the spawn failed there is no child to wait for, so -1 is returned after handing back
    // whatever was collected.
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by a signal has no exit status and also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
