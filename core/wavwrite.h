#pragma once
// WAV writer: 16-bit PCM or 32-bit float, mono or interleaved stereo (left =
// I, right = Q), in a RIFF container or in RF64 with a ds64 chunk (over 4 GiB).
//
// Layouts (all numbers little-endian):
//   RIFF, 16-bit:  "RIFF" size "WAVE" | "fmt " 16: tag 1, ch, rate, rate*ch*2, ch*2, 16 |
//                  "data" n                                       (44-byte header)
//   float32:       "fmt " 18 (tag 3 ... 32, cbSize 0) | "fact" 4: frames | "data" n
//   RF64:          "RF64" 0xFFFFFFFF "WAVE" | "ds64" 28: riff size, data size, frames
//                  (64-bit each), table length 0 | fmt (and fact) | "data" 0xFFFFFFFF
//   origination:   "bext" 602 before "fmt " (after ds64)
// The file is written with zero sizes first and the sizes are filled in when
// it is finished. A failure closes and removes the partial file (a regular
// file only; devices and pipes are left alone), so a WAV file left on disk is
// always complete.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Little-endian byte writers; false on a write error. wr16 writes the low 16 bits.
bool wr16(std::FILE* f, uint32_t v);
bool wr32(std::FILE* f, uint32_t v);
bool wr64(std::FILE* f, uint64_t v);

struct wav_format {
    int32_t rate = 12000;  // Hz, > 0
    int32_t channels = 1;  // 1 (mono) or 2 (stereo, interleaved)
    bool float32 = false;  // IEEE float samples as they are; else 16-bit PCM
    bool rf64 = false;     // RF64 with ds64 instead of RIFF
    // "YYYY-MM-DDTHH:MM:SS": a broadcast-WAV "bext" chunk (602 bytes, version
    // 1, all else zero) before fmt, with that origination date and time.
    // Empty: none.
    std::string origination;
};

// One file being written. Not copyable; destroying an unfinished writer
// removes its partial file.
struct wav_writer {
    std::FILE* f = nullptr;
    wav_format fmt{};
    std::string path;
    uint64_t frames = 0;   // sample frames written so far
    uint64_t clipped = 0;  // 16-bit samples clamped to -32768..32767
    std::string error;     // "<path>: <reason>" after a failure
    bool regular = false;  // the path is a regular file: removed on failure
    std::vector<uint8_t> buf;

    wav_writer() = default;
    wav_writer(const wav_writer&) = delete;
    wav_writer& operator=(const wav_writer&) = delete;
    ~wav_writer();
};

// Opens path for writing and writes the header. false with w.error set.
bool wav_create(wav_writer& w, const std::string& path, const wav_format& fmt);
// Appends frames sample frames (frames x channels interleaved values). 16-bit
// PCM stores lrintf(32767 x sample) (float input) or lrint(32767 x sample)
// (double input), clamped. false with w.error set, the partial file removed.
bool wav_append(wav_writer& w, const float* samples, size_t frames);
bool wav_append(wav_writer& w, const double* samples, size_t frames);
// Fills in the sizes and closes the file. false with w.error set, file removed.
bool wav_finish(wav_writer& w);
// Closes an unfinished file and removes it (nothing when none is open).
void wav_abandon(wav_writer& w);

// True when frames sample frames still fit a RIFF file (sizes below 4 GiB).
bool wav_fits_riff(const wav_format& fmt, uint64_t frames);

// Writes a whole file: one channel (right null) or two, count frames each.
// false with the message in err ("<path>: <reason>"), and no file left behind.
bool wav_write_file(const std::string& path, const wav_format& fmt, const double* left,
                    const double* right, size_t count, std::string* err);
