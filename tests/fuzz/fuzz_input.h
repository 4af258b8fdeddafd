#pragma once
// Shared by the reader fuzz targets: the input bytes as an in-memory file, and
// the readers' own messages (expected on bad input) kept off the terminal.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

// Sends the stdio stream stderr to /dev/null unless KV_FUZZ_VERBOSE is set.
// File descriptor 2 stays open, so libFuzzer and the sanitizers still report.
// Included by exactly one source file of each target.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!std::getenv("KV_FUZZ_VERBOSE"))
        if (std::FILE* null = std::fopen("/dev/null", "w"))
            stderr = null;
    return 0;
}

// Runs a reader on data as an in-memory file: its status, or 1 for an empty
// input (fmemopen refuses empty buffers).
template <class Record>
int32_t fuzz_read(const uint8_t* data, size_t size,
                  int32_t (*read_stream)(std::FILE*, const char*, Record*), Record* out)
{
    if (size == 0)
        return 1;
    std::FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!f)
        return 1;
    const int32_t status = read_stream(f, "fuzz", out);
    std::fclose(f);
    return status;
}

// The same value, NaN included (a float file may hold any bits).
inline bool fuzz_same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Stops the run as a crash when a property of the result does not hold,
// naming the file and line of the check on file descriptor 2.
inline void fuzz_check(bool ok, const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
    if (!ok) {
        dprintf(2, "fuzz_check failed at %s:%d\n", file, line);
        std::abort();
    }
}

// The input bytes as a file with a path, for the readers that open by name
// (libsndfile, the block readers, the settings file): an anonymous memory
// file, gone when the object goes. path() is "" when it could not be made.
class fuzz_file {
public:
    fuzz_file(const uint8_t* data, size_t size)
    {
        fd_ = memfd_create("fuzz", 0);
        if (fd_ < 0)
            return;
        size_t done = 0;
        while (done < size) {
            const ssize_t n = write(fd_, data + done, size - done);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
        std::snprintf(path_, sizeof path_, "/proc/self/fd/%d", fd_);
    }
    ~fuzz_file()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    fuzz_file(const fuzz_file&) = delete;
    fuzz_file& operator=(const fuzz_file&) = delete;
    const char* path() const { return path_; }

private:
    int fd_ = -1;
    char path_[40] = "";
};
