// Writer of one two-dimensional 16-bit FITS image, into one or more folders at once,
// keeping a link with a fixed name to the newest file in the first folder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class FITS {
  public:
    // Results of close(); 0 is success.
    static constexpr int kErrWrite = 4000;  // a file could not be written or closed completely
    static constexpr int kErrLink = 4001;   // the newest-file link could not be replaced
    // Text for one of the codes above, nullptr for any other code.
    static const char* errorString(int code);

    // Returns nullptr when the row buffers cannot be allocated.
    static std::unique_ptr<FITS> initWithBase(const char* base, uint32_t width, uint32_t height);
    // Closes files still open (without touching the link); close() is the normal way.
    ~FITS();
    FITS(const FITS&) = delete;
    FITS& operator=(const FITS&) = delete;

    // Creates `name` in every non-empty folder and writes the mandatory cards.
    // True when at least one file was created; otherwise failedFile() names the last failure.
    bool open(const char* name, const std::vector<std::string>& paths);

    // Writes the first 80 bytes of `card` (a shorter text is padded with spaces).
    void writeHeader(const char* card);
    // Cards; `comment` may be nullptr for none.
    void number(const char* value, const char* key, const char* comment);
    void intValue(int value, const char* key, const char* comment);
    void floatValue(double value, const char* key, int prec, const char* comment);
    void expValue(double value, const char* key, int prec, const char* comment);
    // `value` may be nullptr: the card then holds nothing after "= ".
    void charValue(const char* value, const char* key, const char* comment);
    void stringValue(const std::string& value, const char* key, const char* comment);
    // Fills the header with COMMENT cards so that END is the last card of a block.
    void endHeader();

    // width x height unsigned samples, row after row.
    void writeData(const uint16_t* data);
    // One row of width unsigned samples with the current offset applied.
    void writeLine(const uint16_t* row);
    // One row of width unsigned samples with `offset` subtracted.
    void writeLine(const uint16_t* row, int offset);
    // One row of width signed samples, written as they are.
    void writeShort(const int16_t* row);

    // Pads the data to a whole block, closes every file and, when `link` is non-zero and the
    // first folder's file is complete, points the link at it. A file that could not be
    // written completely is removed and named by failedFile(). Returns 0, kErrWrite or
    // kErrLink. After kErrWrite the save has failed, as after a failed open; after kErrLink
    // the files are complete but the link still leads to the previous file.
    int close(int link);

    // True once a write to any file has failed.
    bool writeFailed() const { return writeFailed_; }

    const std::string& linktarg() const { return linktarg_; }
    double bzero() const { return bzero_; }
    void setBzero(double bzero) { bzero_ = bzero; }
    const std::optional<std::string>& failedFile() const { return failedFile_; }
    void setFailedFile(const std::string& path) { failedFile_ = path; }
    // errno of the last file that could not be created (EEXIST: it exists), 0 when none.
    int failedErrno() const { return failedErrno_; }
    // With exclusive on, open() never replaces an existing file: that folder's creation
    // fails with EEXIST instead. Off at creation (files are truncated).
    void setExclusive(bool exclusive) { exclusive_ = exclusive; }

  private:
    struct OutFile;

    FITS(const char* base, uint32_t width, uint32_t height);
    void writeAll(const void* bytes, size_t n);
    void card(const std::string& text);
    bool replaceLink() const;

    int n_folders_ = 0;
    std::string linkname_;
    std::string linktarg_;
    std::string base_;
    std::vector<std::unique_ptr<OutFile>> fp_;
    uint64_t nbytes_ = 0;
    uint64_t nlines_ = 0;
    uint32_t data_width_;
    uint32_t data_height_;
    std::vector<uint16_t> rowbuf_;  // the row in file byte order
    double bzero_ = 32768.0;
    std::optional<std::string> failedFile_;
    bool writeFailed_ = false;
    int failedErrno_ = 0;
    bool exclusive_ = false;
};
