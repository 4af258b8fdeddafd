#pragma once
// Records of the signal-processing core that free themselves whatever the
// test outcome (zeroed on construction, as the producers expect).
#include "core/kvbb.h"
#include "core/kvsync.h"

namespace dsp_records {

struct Spectrum : kv_spectrum {
    Spectrum() : kv_spectrum{} {}
    ~Spectrum() { kv_spectrum_free(this); }
    Spectrum(const Spectrum&) = delete;
    Spectrum& operator=(const Spectrum&) = delete;
};

struct Baseband : kv_baseband {
    Baseband() : kv_baseband{} {}
    ~Baseband() { kv_baseband_free(this); }
    Baseband(const Baseband&) = delete;
    Baseband& operator=(const Baseband&) = delete;
};

struct Spec : kv_spec {
    Spec() : kv_spec{} {}
    ~Spec() { kv_spectrogram_free(this); }
    Spec(const Spec&) = delete;
    Spec& operator=(const Spec&) = delete;
};

}  // namespace dsp_records
