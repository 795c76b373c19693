// Data encoding, padding, several folders, the newest-file link and failure reporting of the
// FITS writer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "FitsTestSupport.h"
#include "fits/FITS.h"

namespace {

// One FITS block: 36 cards of 80 bytes, and the unit data are padded to.
constexpr size_t kBlock = 2880;

// The defaults mean a step was never reached: opened false, closed -1.
struct WriteResult {
    bool opened = false;
    int closed = -1;
};

// Writes `pixels` (width x height) with the given offset into `folders`, base "qv".
WriteResult writeImage(const std::vector<std::string>& folders, const std::string& name,
                       uint32_t width, uint32_t height, const std::vector<uint16_t>& pixels,
                       double bzero = 32768.0, int link = 1, FITS** keep = nullptr) {
    // The single OBJECT card makes 8 + 1 + END = 10 cards, so the header is one block and the data
    // start at 2880, as dataOf expects.
    WriteResult result;
    auto fits = FITS::initWithBase("qv", width, height);
    if (!fits) return result;
    fits->setBzero(bzero);
    result.opened = fits->open(name.c_str(), folders);
    if (!result.opened) return result;
    fits->charValue("x", "OBJECT", nullptr);
    fits->endHeader();
    fits->writeData(pixels.data());
    result.closed = fits->close(link);
    // Hands ownership to the caller, who must delete the object.
    if (keep != nullptr) *keep = fits.release();
    return result;
}

// Only valid while the header fits in one block.
std::string dataOf(const std::string& file) {
    return file.substr(kBlock);
}

// `stored` holds each input minus the offset as a signed 16-bit value.
struct EncodingCase {
    const char* name;
    double bzero;
    std::vector<uint16_t> input;
    std::vector<int> stored;  // signed 16-bit values expected in the file
};

class FitsEncoding : public ::testing::TestWithParam<EncodingCase> {};

// One row as wide as the input; its 2 * width bytes are compared with the expected values through
// be16.
TEST_P(FitsEncoding, RowsAreBigEndianAfterSubtractingTheOffset) {
    const EncodingCase& c = GetParam();
    TempDir dir;
    const auto width = static_cast<uint32_t>(c.input.size());
    const WriteResult r = writeImage({dir.path()}, "e.fits", width, 1, c.input, c.bzero);
    ASSERT_TRUE(r.opened);
    ASSERT_EQ(r.closed, 0);
    const std::string data = dataOf(readFile(dir.file("e.fits")));
    ASSERT_EQ(data.size(), kBlock);
    EXPECT_EQ(data.substr(0, size_t{2} * width), be16(c.stored));
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, FitsEncoding,
    ::testing::Values(
        EncodingCase{"Offset32768",
                     32768.0,
                     {0, 32768, 65535, 1, 0x1234},
                     {-32768, 0, 32767, -32767, 0x1234 - 32768}},
        EncodingCase{
            "Offset0KeepsBitsAsSigned", 0.0, {0, 4095, 65535, 0x8001}, {0, 4095, -1, -32767}},
        EncodingCase{
            "NonWholeOffsetTruncated", 100.7, {100, 0, 65535, 1000}, {0, -100, 65435 - 65536, 900}},
        EncodingCase{"NegativeOffset", -5.9, {0, 65535}, {5, 4}}),
    [](const ::testing::TestParamInfo<EncodingCase>& info) {
        return std::string(info.param.name);
    });

// Compares raw bytes directly rather than going through be16.
TEST(FitsData, Offset32768StoresTheDocumentedBytes) {
    TempDir dir;
    ASSERT_EQ(writeImage({dir.path()}, "b.fits", 3, 1, {0, 32768, 65535}).closed, 0);
    const std::string data = dataOf(readFile(dir.file("b.fits")));
    EXPECT_EQ(data.substr(0, 6), std::string("\x80\x00\x00\x00\x7F\xFF", 6));
}

TEST(FitsData, RowsFollowInOrderAndWriteLineWithExplicitOffset) {
    TempDir dir;
    auto fits = FITS::initWithBase("qv", 2, 3);
    ASSERT_TRUE(fits);
    ASSERT_TRUE(fits->open("r.fits", {dir.path()}));
    fits->endHeader();
    const uint16_t row0[] = {1, 2};
    const uint16_t row1[] = {300, 400};
    const int16_t row2[] = {-1, 7};
    fits->writeLine(row0);       // offset 32768
    fits->writeLine(row1, 100);  // explicit offset
    fits->writeShort(row2);      // as they stand
    ASSERT_EQ(fits->close(1), 0);
    const std::string data = dataOf(readFile(dir.file("r.fits")));
    // Row 0 less the default 32768, row 1 less 100 (300 → 200, 400 → 300), row 2 unchanged.
    EXPECT_EQ(data.substr(0, 12), be16({1 - 32768, 2 - 32768, 200, 300, -1, 7}));
}

// A frame larger than what the writer puts in file order at a time (several chunks, the last
// one short) is written exactly as row by row, with and without the offset.
TEST(FitsData, LargeFrameIsWrittenAsRowByRow) {
    constexpr uint32_t kWidth = 1101;  // odd, so that rows and chunks do not line up
    constexpr uint32_t kHeight = 1003;
    std::vector<uint16_t> pixels(size_t{kWidth} * kHeight);
    // Multiplying the index by a fixed constant and keeping 16 bits gives varied pixels, so
    // misplaced bytes show up.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint16_t>(i * 2654435761U);
    for (const double bzero : {32768.0, 0.0}) {
        TempDir dir;
        // writeData takes the whole frame. The files below match only if writeLine without an
        // explicit offset applies the same offset set through setBzero.
        ASSERT_EQ(writeImage({dir.path()}, "whole.fits", kWidth, kHeight, pixels, bzero).closed, 0);
        auto rows = FITS::initWithBase("qv", kWidth, kHeight);
        ASSERT_TRUE(rows);
        rows->setBzero(bzero);
        ASSERT_TRUE(rows->open("rows.fits", {dir.path()}));
        rows->charValue("x", "OBJECT", nullptr);
        rows->endHeader();
        for (uint32_t y = 0; y < kHeight; ++y) rows->writeLine(&pixels[size_t{y} * kWidth]);
        ASSERT_EQ(rows->close(0), 0);
        const std::string whole = readFile(dir.file("whole.fits"));
        // The whole file, header included, is a whole number of blocks.
        EXPECT_EQ(whole.size() % kBlock, 0U);
        EXPECT_EQ(whole, readFile(dir.file("rows.fits"))) << "bzero " << bzero;
    }
}

struct PaddingCase {
    uint32_t width;
    uint32_t height;
};

class FitsPadding : public ::testing::TestWithParam<PaddingCase> {};

TEST_P(FitsPadding, DataArePaddedWithZerosToAWholeBlock) {
    const PaddingCase c = GetParam();
    TempDir dir;
    // 0xFFFF less 32768 is 32767 for every pixel, so any byte of padding inside the pixel range
    // would fail the loop.
    const std::vector<uint16_t> pixels(static_cast<size_t>(c.width) * c.height, 0xFFFF);
    ASSERT_EQ(writeImage({dir.path()}, "p.fits", c.width, c.height, pixels).closed, 0);
    const std::string data = dataOf(readFile(dir.file("p.fits")));
    const size_t bytes = pixels.size() * 2;
    // Rounds up: 1441x1 is 2882 bytes, giving two blocks and 2878 zero bytes; 36x80 is 5760 bytes,
    // exactly two.
    const size_t blocks = (bytes + kBlock - 1) / kBlock;
    ASSERT_EQ(data.size(), blocks * kBlock);
    for (size_t i = 0; i < bytes; i += 2) {
        ASSERT_EQ(data.substr(i, 2), std::string("\x7F\xFF", 2)) << "pixel byte " << i;
    }
    EXPECT_EQ(data.substr(bytes), std::string(blocks * kBlock - bytes, '\0'));
}

INSTANTIATE_TEST_SUITE_P(Sizes, FitsPadding,
                         ::testing::Values(PaddingCase{1, 1}, PaddingCase{1440, 1},  // exact
                                           PaddingCase{36, 80},                      // exact, 2
                                           PaddingCase{1441, 1}, PaddingCase{17, 13}),
                         [](const ::testing::TestParamInfo<PaddingCase>& info) {
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

// Only 20 of the 200 data bytes are written, yet close still pads to one data block.
TEST(FitsData, ShortDataAreStillPaddedAndClosed) {
    TempDir dir;
    auto fits = FITS::initWithBase("qv", 10, 10);
    ASSERT_TRUE(fits);
    ASSERT_TRUE(fits->open("s.fits", {dir.path()}));
    fits->endHeader();
    const std::vector<uint16_t> row(10, 5);
    fits->writeLine(row.data());
    EXPECT_EQ(fits->close(0), 0);
    EXPECT_EQ(readFile(dir.file("s.fits")).size(), 2 * kBlock);
}

// The image is 12 data bytes, one block after the header. The link appears only in the first
// folder and holds its full path.
TEST(FitsFolders, EveryFolderGetsTheSameFileAndOnlyTheFirstTheLink) {
    TempDir dir;
    const std::string a = dir.makeDir("a");
    const std::string b = dir.makeDir("b");
    const std::vector<uint16_t> pixels = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(writeImage({a, b}, "qv0007.fits", 3, 2, pixels).closed, 0);
    const std::string first = readFile(a + "/qv0007.fits");
    ASSERT_EQ(first.size(), 2 * kBlock);
    EXPECT_EQ(first, readFile(b + "/qv0007.fits"));
    EXPECT_EQ(linkTarget(a + "/qv.fits"), a + "/qv0007.fits");
    EXPECT_FALSE(exists(b + "/qv.fits"));
}

TEST(FitsFolders, EmptyFirstFolderIsSkippedWithoutFailureOrLink) {
    TempDir dir;
    const std::string b = dir.makeDir("b");
    FITS* raw = nullptr;
    // A raw pointer is kept so the object can be queried after close; the unique_ptr then owns it.
    const WriteResult r = writeImage({"", b}, "x.fits", 1, 1, {9}, 32768.0, 1, &raw);
    std::unique_ptr<FITS> fits(raw);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.closed, 0);
    EXPECT_TRUE(exists(b + "/x.fits"));
    EXPECT_FALSE(exists(b + "/qv.fits"));
    ASSERT_TRUE(fits);
    EXPECT_FALSE(fits->failedFile().has_value());
    // The empty first folder means no link is made anywhere, even though b received the file.
    EXPECT_TRUE(fits->linktarg().empty());
}

TEST(FitsFolders, OpenFailsWithoutFoldersOrFiles) {
    TempDir dir;
    auto fits = FITS::initWithBase("qv", 1, 1);
    ASSERT_TRUE(fits);
    EXPECT_FALSE(fits->open("n.fits", {}));
    EXPECT_FALSE(fits->failedFile().has_value());
    // Empty folder names are skipped without being recorded as failures.
    EXPECT_FALSE(fits->open("n.fits", {"", ""}));
    EXPECT_FALSE(fits->failedFile().has_value());
    const std::string missing = dir.file("missing");
    EXPECT_FALSE(fits->open("n.fits", {missing + "1", missing + "2"}));
    ASSERT_TRUE(fits->failedFile().has_value());
    // With several failing folders, failedFile names the last one tried.
    EXPECT_EQ(*fits->failedFile(), missing + "2/n.fits");
}

TEST(FitsFolders, UncreatableFolderIsSkippedAndNamedWhileOthersAreWritten) {
    TempDir dir;
    const std::string good = dir.makeDir("good");
    const std::string bad = dir.file("no-such-folder");
    auto fits = FITS::initWithBase("qv", 1, 1);
    ASSERT_TRUE(fits);
    // open succeeds because one folder worked, while the bad one is still recorded.
    ASSERT_TRUE(fits->open("m.fits", {bad, good}));
    fits->endHeader();
    const uint16_t px = 1;
    fits->writeData(&px);
    EXPECT_EQ(fits->close(1), 0);
    ASSERT_TRUE(fits->failedFile().has_value());
    EXPECT_EQ(*fits->failedFile(), bad + "/m.fits");
    EXPECT_EQ(readFile(good + "/m.fits").size(), 2 * kBlock);
}

// A folder under a regular file cannot take a file for any user, root included.
TEST(FitsFolders, FolderThatCannotTakeAFileIsReportedAsFailedOpen) {
    TempDir dir;
    writeFile(dir.file("plain"), "x");
    const std::string folder = dir.file("plain") + "/data";
    auto fits = FITS::initWithBase("qv", 1, 1);
    ASSERT_TRUE(fits);
    EXPECT_FALSE(fits->open("r.fits", {folder}));
    ASSERT_TRUE(fits->failedFile().has_value());
    EXPECT_EQ(*fits->failedFile(), folder + "/r.fits");
    // The path goes through a regular file, so creating it fails with ENOTDIR.
    EXPECT_EQ(fits->failedErrno(), ENOTDIR);
}

TEST(FitsFolders, ExclusiveOpenLeavesAnExistingFileAlone) {
    TempDir dir;
    writeFile(dir.file("qv0001.fits"), "earlier exposure");
    auto fits = FITS::initWithBase("qv", 1, 1);
    ASSERT_TRUE(fits);
    fits->setExclusive(true);
    // With the exclusive flag set, an existing name fails with EEXIST instead of being
    // overwritten.
    EXPECT_FALSE(fits->open("qv0001.fits", {dir.path()}));
    EXPECT_EQ(fits->failedErrno(), EEXIST);
    EXPECT_EQ(readFile(dir.file("qv0001.fits")), "earlier exposure");
    EXPECT_FALSE(exists(dir.file("qv.fits"))) << "no link to a file that was not written";

    // The same object then takes a free name.
    ASSERT_TRUE(fits->open("qv0002.fits", {dir.path()}));
    fits->endHeader();
    const uint16_t px = 7;
    fits->writeData(&px);
    EXPECT_EQ(fits->close(1), 0);
    EXPECT_EQ(readFile(dir.file("qv0002.fits")).size(), 2 * kBlock);
    EXPECT_EQ(readFile(dir.file("qv0001.fits")), "earlier exposure");
}

TEST(FitsLink, LinkKeepsThePreviousFileUntilTheNewOneIsClosed) {
    TempDir dir;
    ASSERT_EQ(writeImage({dir.path()}, "qv0001.fits", 1, 1, {1}).closed, 0);
    const std::string link = dir.file("qv.fits");
    EXPECT_EQ(linkTarget(link), dir.file("qv0001.fits"));

    auto fits = FITS::initWithBase("qv", 1, 1);
    ASSERT_TRUE(fits);
    ASSERT_TRUE(fits->open("qv0002.fits", {dir.path()}));
    fits->endHeader();
    const uint16_t px = 2;
    fits->writeData(&px);
    EXPECT_EQ(linkTarget(link), dir.file("qv0001.fits"));
    // linktarg already names the new file, but the link on disk switches only at close.
    EXPECT_EQ(fits->linktarg(), dir.file("qv0002.fits"));
    ASSERT_EQ(fits->close(1), 0);
    EXPECT_EQ(linkTarget(link), dir.file("qv0002.fits"));
    // The link leads to a complete file.
    EXPECT_EQ(readFile(link), readFile(dir.file("qv0002.fits")));
}

TEST(FitsLink, CloseWithoutLinkLeavesItAlone) {
    TempDir dir;
    ASSERT_EQ(writeImage({dir.path()}, "qv0001.fits", 1, 1, {1}).closed, 0);
    // The second write passes link 0, so the link still leads to the first file.
    ASSERT_EQ(writeImage({dir.path()}, "qv0002.fits", 1, 1, {1}, 32768.0, 0).closed, 0);
    EXPECT_EQ(linkTarget(dir.file("qv.fits")), dir.file("qv0001.fits"));
}

TEST(FitsLink, RelativeFolderGivesARelativeTarget) {
    TempDir dir;
    const std::string sub = dir.makeDir("data");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The working folder is restored before checking the result, so a failure cannot leave it
    // changed.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const WriteResult r = writeImage({"data"}, "qv0003.fits", 1, 1, {1});
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_EQ(r.closed, 0);
    // The target is built from the folder as given, so it stays relative.
    EXPECT_EQ(linkTarget(sub + "/qv.fits"), "data/qv0003.fits");
}

TEST(FitsLink, LinkThatCannotBeReplacedIsReported) {
    TempDir dir;
    // A non-empty folder where the link should be cannot be replaced by a link.
    dir.makeDir("qv.fits/inside");
    // A non-empty folder at the link's path makes the replacement fail.
    const WriteResult r = writeImage({dir.path()}, "qv0001.fits", 1, 1, {1});
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.closed, FITS::kErrLink);
    EXPECT_NE(FITS::errorString(FITS::kErrLink), nullptr);
    // The file itself is complete and kept.
    EXPECT_EQ(readFile(dir.file("qv0001.fits")).size(), 2 * kBlock);
    EXPECT_TRUE(exists(dir.file("qv.fits/inside")));
}

// A full disk, simulated by a file name that leads to /dev/full: every write fails.
// The side of a square image: small ones fail only when the file is flushed at close,
// large ones already while rows are written.
class FitsFullDisk : public ::testing::TestWithParam<uint32_t> {};

TEST_P(FitsFullDisk, FullDiskIsReportedAndNoBrokenFileOrLinkRemains) {
    if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    ASSERT_EQ(writeImage({dir.path()}, "qv0001.fits", 1, 1, {1}).closed, 0);
    const std::string target = dir.file("qv0002.fits");
    // Writes through this symlink reach /dev/full, where each write fails for lack of space.
    ASSERT_EQ(symlink("/dev/full", target.c_str()), 0);

    const uint32_t side = GetParam();
    auto fits = FITS::initWithBase("qv", side, side);
    ASSERT_TRUE(fits);
    ASSERT_TRUE(fits->open("qv0002.fits", {dir.path()}));
    fits->endHeader();
    const std::vector<uint16_t> pixels(size_t{side} * side, 7);
    fits->writeData(pixels.data());
    // Rows of 2 MB overflow the file's buffer, so that failure shows before close.
    if (side >= 1024) {
        EXPECT_TRUE(fits->writeFailed());
    }
    EXPECT_EQ(fits->close(1), FITS::kErrWrite);
    EXPECT_TRUE(fits->writeFailed());
    ASSERT_TRUE(fits->failedFile().has_value());
    EXPECT_EQ(*fits->failedFile(), target);
    // The failed path, here the symlink, is removed, and the old link is left leading to qv0001.
    EXPECT_FALSE(exists(target));
    EXPECT_EQ(linkTarget(dir.file("qv.fits")), dir.file("qv0001.fits"));
    EXPECT_NE(FITS::errorString(FITS::kErrWrite), nullptr);
    EXPECT_EQ(FITS::errorString(0), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FitsFullDisk, ::testing::Values(64u, 1024u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "Side" + std::to_string(info.param);
                         });

TEST(FitsFailure, FullDiskInSecondFolderKeepsTheFirstFileAndLink) {
    if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    const std::string a = dir.makeDir("a");
    const std::string b = dir.makeDir("b");
    // Only the second folder's file leads to /dev/full.
    ASSERT_EQ(symlink("/dev/full", (b + "/f.fits").c_str()), 0);
    const WriteResult r = writeImage({a, b}, "f.fits", 8, 8, std::vector<uint16_t>(64, 3));
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.closed, FITS::kErrWrite);
    // The first folder's complete file and its link survive, while the broken copy in b is
    // removed.
    EXPECT_EQ(readFile(a + "/f.fits").size(), 2 * kBlock);
    EXPECT_EQ(linkTarget(a + "/qv.fits"), a + "/f.fits");
    EXPECT_FALSE(exists(b + "/f.fits"));
}

}  // namespace
