// libFuzzer target: what classicd and kavrolive -i read a recording with,
// on arbitrary bytes as a file: audio_read (the WAV reader, then libsndfile
// for a file it refuses) and the block reads of the windowed decode
// (audio_blocks_*), which must give the same frames as the whole read.
#include <algorithm>
#include <vector>

#include "core/sndread.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzz_file file(data, size);
    if (!*file.path())
        return 0;
    wav_audio a{};
    const int32_t whole = audio_read(file.path(), &a);
    fuzz_check(whole == 0 || whole == -1);
    if (whole != 0)
        fuzz_check(!a.samples && a.count == 0 && a.rate == 0 && a.channels == 0);

    audio_blocks b{};
    const int32_t opened = audio_blocks_open(file.path(), &b);
    fuzz_check(opened == 0 || opened == -1);
    if (opened != 0) {
        fuzz_check(b.count == 0 && !b.snd && !b.wav.file);
        wav_free(&a);
        return 0;
    }
    // The rate as the header states it (a rate the decoders cannot serve is
    // theirs to refuse).
    fuzz_check(b.count >= 1 && b.channels >= 1);
    // Spans of a length from the first byte, then the span past the end.
    const int64_t step = 1 + data[0] % 97;
    std::vector<double> x(static_cast<size_t>(step));
    // The frames the whole read holds (a file shorter than its header keeps
    // what could be read) come the same through the blocks; a compressed
    // format (bits 0: MPEG, Vorbis, ...) decodes a seek only approximately.
    // A header whose data size is 0 (a recorder still writing) is read by the
    // blocks to the end of the file, as kavrolive follows it; the whole read
    // keeps to the header. Such files are compared no further.
    const int64_t common =
        whole == 0 && b.bits != 0 && !b.wav.unfinished ? std::min(a.count, b.count) : 0;
    if (whole == 0)
        fuzz_check(b.rate == a.rate && b.channels == a.channels);
    for (int64_t first = 0; first < common && first < 4096; first += step) {
        const int64_t n = std::min(step, common - first);
        // libsndfile cannot seek everywhere in a damaged FLAC stream that it
        // reads through from the start: such a span fails, it never differs.
        const int32_t got = audio_blocks_read(&b, first, n, x.data());
        fuzz_check(got == 0 || (got == -1 && b.snd));
        if (got != 0)
            continue;
        for (int64_t k = 0; k < n; ++k)
            fuzz_check(fuzz_same(x[static_cast<size_t>(k)], a.samples[first + k]));
    }
    fuzz_check(audio_blocks_read(&b, b.count, 1, x.data()) == -1);
    fuzz_check(audio_blocks_read(&b, -1, 1, x.data()) == -1);
    audio_blocks_close(&b);
    audio_blocks_close(&b);
    wav_free(&a);
    return 0;
}
