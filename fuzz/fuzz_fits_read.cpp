// Feeds arbitrary bytes to the FITS header parser and to the three readers, as a file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fits/FITSRead.h"

namespace {

// One in-memory file for the whole run, reached by path through /proc.
int memoryFile() {
    static const int fd = memfd_create("fuzz.fits", 0);
    return fd;
}

bool putInput(const uint8_t* data, size_t size) {
    const int fd = memoryFile();
    if (fd < 0 || ftruncate(fd, 0) != 0) return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!putInput(data, size)) std::abort();

    if (FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb")) {
        int bp, n1, n2, x1, x2, y1, y2;
        double bz, bs;
        fits_read_header(f, &bp, &n1, &n2, &bz, &bs, &x1, &x2, &y1, &y2);
        std::fclose(f);
    }

    const std::string path = "/proc/self/fd/" + std::to_string(memoryFile());
    int w = 0, h = 0;
    // With and without the section, and every output type.
    std::free(fits_load16(path.c_str(), &w, &h, 1));
    std::free(fits_load16(path.c_str(), &w, &h, 0));
    std::free(fits_load32(path.c_str(), &w, &h, 1));
    std::free(fits_load4(path.c_str(), &w, &h, 1));
    return 0;
}
