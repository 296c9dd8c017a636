// Counting replacements of the global allocation functions, for tests that
// check that real-time code allocates nothing. Include this header in exactly
// ONE source file of a test executable: it defines the replaceable operators
// new and delete for the whole program. Allocations are counted only while a
// CountScope exists; otherwise the replacements just call malloc and free.
// A thread can also set tTrap: every allocation and free it makes is then
// reported to that function first (the real-time tests trap the audio thread).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

// The replacements below pair malloc with free by design; GCC cannot see that
// operator new and operator delete are both replaced here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<bool> gCounting{false};
std::atomic<long> gAllocs{0};
thread_local void (*tTrap)(const char* what) = nullptr;

void* countedAlloc(std::size_t n, std::size_t align) {
    if (tTrap)
        tTrap("operator new");
    if (gCounting.load(std::memory_order_relaxed))
        gAllocs.fetch_add(1, std::memory_order_relaxed);
    if (n == 0)
        n = 1;
    void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                                : std::malloc(n);
    return p;
}

} // namespace

void* operator new(std::size_t n) {
    if (void* p = countedAlloc(n, 0))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = countedAlloc(n, 0))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a) {
    if (void* p = countedAlloc(n, std::size_t(a)))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
    if (void* p = countedAlloc(n, std::size_t(a)))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n, 0); }
namespace {

void countedFree(void* p) {
    if (p && tTrap)
        tTrap("operator delete");
    std::free(p);
}

} // namespace

void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }
void operator delete(void* p, std::align_val_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { countedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { countedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedFree(p); }

namespace {

// Counts the allocations made while it exists.
struct CountScope {
    CountScope() {
        gAllocs = 0;
        gCounting = true;
    }
    ~CountScope() { gCounting = false; }
    long count() const { return gAllocs.load(); }
};

} // namespace
