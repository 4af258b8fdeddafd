#pragma once
// Shared by the reader tests: one load of a reader's record, with what the
// reader printed, from a scratch file named after the running test.
//
//   struct wav_reader {                 // the reader under test
//       using record = wav_audio;
//       static constexpr auto read = wav_read;
//       static constexpr auto release = wav_free;
//       static constexpr wav_audio dirty{7, 7, 7, nullptr, 7};  // the reader must zero it
//       static constexpr const char* tag = "wavread_";          // scratch-file prefix
//   };
#include <gtest/gtest.h>

#include <string>

#include "support/wavfile.h"

namespace wavfile {

// A scratch-file name made of tag and the running test's suite and name.
inline std::string test_scratch_name(const std::string& tag)
{
    const auto* t = testing::UnitTest::GetInstance()->current_test_info();
    return scratch_name(tag + t->test_suite_name() + "_" + t->name());
}

// One load with the messages it printed. Owns the record.
template <class Reader>
struct loaded : outcome {
    typename Reader::record a{};
    loaded() = default;
    loaded(const loaded&) = delete;
    ~loaded() { Reader::release(&a); }
    wavfile::outcome& outcome() { return *this; }
};

// Reads path into r.a, made dirty first.
template <class Reader>
void load_path(loaded<Reader>& r, const std::string& path)
{
    r.a = Reader::dirty;
    r.outcome() = read_captured(Reader::read, path, &r.a);
}

// Reads b from a scratch file named after the running test.
template <class Reader>
void load(loaded<Reader>& r, const bytes& b)
{
    scratch f(test_scratch_name(Reader::tag), b);
    load_path(r, f.path);
}

}  // namespace wavfile
