// Writes a small seed corpus for the reader fuzz targets: fuzz_seeds DIR.
// One file per layout the readers know (RIFF and RF64, every sample format,
// chunk orders, padding, oversized sizes), so mutation starts near the paths.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "support/wavfile.h"

// Holds the seeds as a table of name and image builder, and only serializes each one in the loop
// that writes it to DIR/name.wav. The exit status is 2 for a wrong argument count, 1 at the first
// failed write and 0 once every seed is written.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    using wavfile::image;
    // Eight samples with both 16-bit extremes: 16 bytes, so four stereo frames, the count the
    // rf64_ds64 seed passes to ds64.
    const wavfile::bytes s16 = wavfile::pcm16({0, 16384, -16384, 32767, -32768, 1, 2, 3});
    // Five bytes, because RIFF pads a chunk of odd length before the next one starts.
    const wavfile::bytes list{'I', 'N', 'F', 'O', 'x'};
    // A data size of 0xFFFFFFFF defers to ds64 in RF64; plain RIFF has no such chunk.
    const std::vector<std::pair<const char*, image>> seeds = {
        {"pcm16_mono", image().fmt(1, 1, 12000, 16).data(s16)},
        {"pcm16_stereo", image().fmt(1, 2, 48000, 16).data(s16)},
        {"pcm8_list_odd",
         image().fmt(1, 2, 8000, 8).chunk("LIST", list).data(wavfile::pcm8({0, 128, 255}))},
        {"pcm24_data_first",
         image().data(wavfile::pcm24({0x800000, 0x7FFFFF})).fmt(1, 2, 96000, 24)},
        {"pcm32_extensible",
         image().fmt(0xFFFE, 2, 192000, 32, 40).data(wavfile::pcm32({INT32_MIN, INT32_MAX}))},
        {"float32", image()
                        .fmt(3, 2, 100000, 32, 18)
                        .chunk("fact", wavfile::bytes(4))
                        .data(wavfile::f32({0.5f, -0.25f}))},
        {"data_unknown_size", image().fmt(1, 2, 100000, 16).data(s16, 0xFFFFFFFF)},
        {"rf64_ds64", image("RF64")
                          .riff_size(0xFFFFFFFF)
                          .ds64(0, s16.size(), 4)
                          .fmt(1, 2, 100000, 16)
                          .data(s16, 0xFFFFFFFF)},
        {"rf64_float", image("RF64")
                           .ds64(0, 8, 1)
                           .fmt(3, 2, 100000, 32)
                           .data(wavfile::f32({1.0f, -1.0f}), 0xFFFFFFFF)},
    };
    for (const auto& [name, img] : seeds) {
        // Names must stay unique, since equal ones would share a path.
        const std::string path = std::string(argv[1]) + "/" + name + ".wav";
        if (!wavfile::write_file(path, img.build())) {
            std::fprintf(stderr, "fuzz_seeds: cannot write '%s'\n", path.c_str());
            // Seeds written before the failure stay in DIR.
            return 1;
        }
    }
    return 0;
}
