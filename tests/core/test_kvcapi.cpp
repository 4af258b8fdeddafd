// The guard of the C exports: each kind of exception becomes the failure value
// and its text, handed to the handle's setter once; a body that returns is
// passed through untouched.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/kvcapi.h"

namespace {

// Keeps a copy of each text in order, so a test can check both what was said and how often.
struct Sink {
    std::vector<std::string> said;
    void operator()(const char* text) { said.emplace_back(text); }
};

struct Case {
    const char* what;
    std::function<void()> raise;
    const char* text;
};

}  // namespace

TEST(KvCapi, EveryExceptionBecomesTheFailureAndItsText)
{
    const Case cases[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, "out of memory"},
        {"array length", [] { throw std::bad_array_new_length(); }, "out of memory"},
        {"length_error", [] { std::vector<double>().reserve(SIZE_MAX); }, "out of memory"},
        {"thread that cannot start",
         [] {
             // The standard documents this error code for a std::thread that cannot be started, so
             // the case needs no real thread shortage.
             throw std::system_error(
                 std::make_error_code(std::errc::resource_unavailable_try_again));
         },
         "internal error: a worker thread could not start"},
        {"runtime_error", [] { throw std::runtime_error("fft"); }, "internal error"},
        {"not an exception", [] { throw 42; }, "internal error"},
    };
    for (const Case& c : cases) {
        Sink sink;
        // The lambda holds a reference, so the texts land in this sink even if the guard copies
        // its setter.
        auto say = [&](const char* t) { sink(t); };
        EXPECT_EQ(kv_capi(-1, say,
                          [&] {
                              // The throw always comes first. The 7 gives the body its int return
                              // type, and it differs from the expected -1.
                              c.raise();
                              return 7;
                          }),
                  -1)
            << c.what;
        ASSERT_EQ(sink.said.size(), 1u) << c.what;
        EXPECT_EQ(sink.said[0], c.text) << c.what;

        // A fresh sink starts the count at zero again, so one text here can only come from
        // kv_capi_void.
        Sink void_sink;
        auto void_say = [&](const char* t) { void_sink(t); };
        kv_capi_void(void_say, c.raise);
        ASSERT_EQ(void_sink.said.size(), 1u) << c.what;
        EXPECT_EQ(void_sink.said[0], c.text) << c.what;

        // The type is spelled out because nullptr alone would deduce nullptr_t, not int*. Every
        // case throws before the new, so nothing is allocated.
        int* none = kv_capi<int*>(nullptr, kv_capi_silent{}, [&]() -> int* {
            c.raise();
            return new int(1);
        });
        EXPECT_EQ(none, nullptr) << c.what;
    }
}

TEST(KvCapi, ResultOfABodyThatReturnsIsPassedThrough)
{
    // One sink serves all three calls, so the final empty check covers each of them.
    Sink sink;
    auto say = [&](const char* t) { sink(t); };
    EXPECT_EQ(kv_capi(-1, say, [] { return 12; }), 12);
    EXPECT_EQ(kv_capi(-1.0, say, [] { return 0.25; }), 0.25);
    bool ran = false;
    kv_capi_void(say, [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(sink.said.empty());
}
