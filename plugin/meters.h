// The input and output level meters: the largest sample magnitude of the
// blocks since the editor's timer last looked, and an over light for each
// side that stays lit until the player clicks it.
#pragma once

#include <atomic>
#include <cstdint>

// One side's meter. The audio thread raises `peak` and sets `over`; the
// editor's timer takes `peak` (resetting it to 0) and the editor clears
// `over` on a click. Lock-free: single atomics, no waiting on either side.
struct LevelSide {
    std::atomic<double> peak{0};    // largest finite magnitude since the last take
    std::atomic<bool> over{false};  // a sample at or above full scale since the last clear
};

// What the editor shows of one side: the level with its fall, and a peak
// hold. Owned by the editor's timer (the host's main thread).
struct LevelShown {
    double db = -120;      // level in dBFS, falling at kLevelFall dB/s after a peak
    double holdDb = -120;  // the highest level of the last kHoldSeconds
    double holdAge = 0;    // seconds since holdDb was set
};

struct LevelMeters {
    LevelSide in;   // the host's input, before the input reference scales it
    LevelSide out;  // what the plug-in hands back to the host
    LevelShown shown[2];  // input and output as the editor shows them (main thread)
    int64_t shownAt = 0;  // steady clock (ns) of the last showing, 0 none (main thread)
};

// Full scale: a magnitude at or above it lights the over indicator.
constexpr double kFullScale = 1.0;

// The audio thread's part, once per block: the input's peak (already taken
// from the block's input) and the output samples as written (`r` null for
// mono). Non-finite values count as silence, so the meters stay finite.
void meterLevels(LevelMeters& m, double inPeak, const double* l, const double* r, uint32_t n);

// Takes one side's peak since the last take (0 when nothing came).
double takeLevelPeak(LevelSide& s);

constexpr double kLevelFloorDb = -120;
constexpr double kLevelFall = 24;    // dB per second
constexpr double kHoldSeconds = 1.5;

// One tick of `dt` seconds with the peak taken in that time.
void showLevel(LevelShown& s, double peak, double dt);
