#pragma once
// Why a stage failed, for the decoder object's text: a stage that runs out of
// memory returns its usual failure and notes it here, on the thread that
// called the pipeline (kv_for_chunks notes its workers' failures there).
#include <cstddef>
#include <new>

inline thread_local bool kv_oom_noted = false;

inline void kv_note_oom() { kv_oom_noted = true; }

// new (kv_nothrow) T[n]: std::nothrow's null, noted as running out of memory.
struct kv_nothrow_t {};
inline constexpr kv_nothrow_t kv_nothrow{};

inline void* operator new(std::size_t n, const kv_nothrow_t&) noexcept
{
    void* p = ::operator new(n, std::nothrow);
    if (!p)
        kv_note_oom();
    return p;
}
inline void* operator new[](std::size_t n, const kv_nothrow_t&) noexcept
{
    void* p = ::operator new[](n, std::nothrow);
    if (!p)
        kv_note_oom();
    return p;
}
// Called only when a constructor throws during such a new.
inline void operator delete(void* p, const kv_nothrow_t&) noexcept { ::operator delete(p); }
inline void operator delete[](void* p, const kv_nothrow_t&) noexcept { ::operator delete[](p); }
