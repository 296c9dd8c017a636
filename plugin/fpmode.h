// Flush-to-zero and denormals-are-zero for the current thread, for the
// lifetime of a guard; the previous modes come back when it ends.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

struct DenormalsOff {
#if defined(__x86_64__) || defined(__i386__)
    static constexpr unsigned kFtzDaz = 0x8040;  // MXCSR bits FTZ (15) and DAZ (6)
    unsigned saved = _mm_getcsr();
    DenormalsOff() { _mm_setcsr(saved | kFtzDaz); }
    ~DenormalsOff() { _mm_setcsr(saved); }
#elif defined(__aarch64__)
    static constexpr unsigned long kFz = 1ul << 24;  // FPCR flush-to-zero
    unsigned long saved = read();
    DenormalsOff() { write(saved | kFz); }
    ~DenormalsOff() { write(saved); }
    static unsigned long read() {
        unsigned long v;
        asm volatile("mrs %0, fpcr" : "=r"(v));
        return v;
    }
    static void write(unsigned long v) { asm volatile("msr fpcr, %0" : : "r"(v)); }
#endif
    DenormalsOff(const DenormalsOff&) = delete;
    DenormalsOff& operator=(const DenormalsOff&) = delete;
};
