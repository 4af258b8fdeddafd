#pragma once
// The guard of every exported C function: no C++ exception crosses into a C
// caller. kv_capi runs the body; whatever it throws becomes the function's
// failure value and a text handed to the handle's error setter (say), so each
// export is one line and no try block is written per function.
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

constexpr const char* KV_CAPI_NO_MEMORY = "out of memory";
constexpr const char* KV_CAPI_NO_THREAD = "internal error: a worker thread could not start";
constexpr const char* KV_CAPI_INTERNAL = "internal error";

// The text for the exception being handled; call only inside a catch block.
inline const char* kv_capi_text() noexcept
{
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return KV_CAPI_NO_MEMORY;
    } catch (const std::length_error&) {
        return KV_CAPI_NO_MEMORY;  // a size beyond what a container can hold
    } catch (const std::system_error&) {
        return KV_CAPI_NO_THREAD;  // std::thread and the locks report this way
    } catch (...) {
        return KV_CAPI_INTERNAL;
    }
}

// For exports without a handle: the failure value is the only report.
struct kv_capi_silent {
    void operator()(const char*) const noexcept {}
};

// fn(), or failed with say(text) when fn throws. say must not throw.
template <class R, class Say, class Fn>
R kv_capi(R failed, Say&& say, Fn&& fn) noexcept
{
    try {
        return std::forward<Fn>(fn)();
    } catch (...) {
        say(kv_capi_text());
        return failed;
    }
}

// The same for exports that return nothing.
template <class Say, class Fn>
void kv_capi_void(Say&& say, Fn&& fn) noexcept
{
    try {
        std::forward<Fn>(fn)();
    } catch (...) {
        say(kv_capi_text());
    }
}
