#pragma once
// Shared by the reader fuzz targets: the input bytes as an in-memory file, and
// the readers' own messages (expected on bad input) kept off the terminal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

// Stops the run as a crash when a property of the result does not hold.
inline void fuzz_check(bool ok)
{
    if (!ok)
        std::abort();
}
