/*
 * Computes the editor's response curves without building an amplifier on the calling thread.
 * plotData first looks for cores matching the sample rate and supply, then adopts a matching pair
 * delivered under plotM, and failing that starts a job and returns empty curves, so a later call
 * picks up the result. plotBusy keeps jobs from overlapping, and stopPlots ends the thread before
 * freeing the cores.
 */
#include "plugin/plot.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "amp/amp.h"
#include "plugin/fpmode.h"

double plotFreq(int i) { return 20.0 * std::pow(1000.0, double(i) / (kPlotPoints - 1)); }

namespace {

// The plot thread's job: one 1x amplifier (a prototype copy when there is
// one), from which the whole-amplifier and the after-preamp cores are kept.
void plotJob(Plugin& pl, double rate, bool fullSupply) {
    DenormalsOff fp;
    try {
        keel::Amp* a = newAmp(rate, kFullSupplyKey * int(fullSupply) + 1, &pl.cancelPlot);
        while (a && pl.holdJobs.load() && !pl.cancelPlot.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (a) {
            auto* full = new keel::Core(a->coreW);
            full->spkRef = a->spkRef;
            auto* pre = new keel::Core(a->coreT);
            delete a;
            std::lock_guard<std::mutex> lock(pl.plotM);
            // A pair still here was delivered but not adopted, so it is freed before being
            // replaced.
            delete pl.plotNewFull;
            delete pl.plotNewPre;
            pl.plotNewFull = full;
            pl.plotNewPre = pre;
            pl.plotNewSupply = int(fullSupply);
            pl.plotNewRate = rate;
        }
    } catch (...) {
        // nothing delivered; the editor asks again and starts another job
    }
    // Busy is cleared before ready is raised, so a caller that reacts to ready can start another
    // job at once, also after a failed build.
    pl.plotBusy.exchange(false);
    pl.plotReady.exchange(true);
}

bool plotCoresMatch(const Plugin& pl, bool fullSupply) {
    return pl.plotFull && pl.plotRate == pl.sampleRate && pl.plotSupply == int(fullSupply);
}

// One curve: gain in dB relative to 1 kHz at every plot frequency.
void curve(keel::Core& core, const keel::Setting& s, std::vector<double>& out) {
    core.apply(s);
    // This floor prevents a division by zero, and the one in the loop keeps the logarithm finite:
    // a zero response reads 20 * log10(1e-12) = -240 dB.
    const double ref = std::max(std::abs(core.response(1000.0)), 1e-30);
    out.resize(kPlotPoints);
    for (int i = 0; i < kPlotPoints; ++i)
        out[size_t(i)] = 20.0 * std::log10(std::max(std::abs(core.response(plotFreq(i))) / ref, 1e-12));
}

} // namespace

void startPlotJob(Plugin& pl, double sampleRate, bool fullSupply) {
    // A finished thread stays joinable until joined, and assigning over a joinable std::thread
    // terminates the program.
    if (pl.plotThread.joinable())
        pl.plotThread.join();
    try {
        pl.plotThread = std::thread(plotJob, std::ref(pl), sampleRate, fullSupply);
    } catch (...) {
        // No job will run to clear the flag, and left set it would block later builds.
        pl.plotBusy.exchange(false);
    }
}

void plotData(Plugin& pl, std::vector<double>& current, std::vector<double>& reference) {
    const bool fullSupply = pl.values[P_SUPPLY].load() > 0.5;
    if (!plotCoresMatch(pl, fullSupply)) {
        std::lock_guard<std::mutex> lock(pl.plotM);
        if (pl.plotNewFull && pl.plotNewRate == pl.sampleRate && pl.plotNewSupply == int(fullSupply)) {
            delete pl.plotFull;
            delete pl.plotPre;
            pl.plotFull = pl.plotNewFull;
            pl.plotPre = pl.plotNewPre;
            pl.plotNewFull = pl.plotNewPre = nullptr;
            pl.plotSupply = int(fullSupply);
            pl.plotRate = pl.plotNewRate;
        }
    }
    if (!plotCoresMatch(pl, fullSupply)) {
        if (!pl.plotBusy.exchange(true))
            startPlotJob(pl, pl.sampleRate, fullSupply);
        current.clear();
        reference.clear();
        return;
    }
    const bool tap = pl.values[P_TAP].load() > 0.5 && pl.plotPre;
    keel::Core& core = tap ? *pl.plotPre : *pl.plotFull;
    core.plotSpeaker = pl.values[P_SPEAKER].load() > 0.5;
    keel::Setting s = pl.target();
    s.preampTap = tap;
    curve(core, s, current);
    s.vol1 = s.bass1 = s.treble1 = s.vol2 = s.bass2 = s.treble2 = 0.5;
    curve(core, s, reference);
}

void stopPlots(Plugin& pl) {
    // Cancelling first also releases a job waiting on holdJobs; after the join that job can no
    // longer deliver cores behind the deletes.
    pl.cancelPlot.exchange(true);
    if (pl.plotThread.joinable())
        pl.plotThread.join();
    std::lock_guard<std::mutex> lock(pl.plotM);
    for (keel::Core** c : {&pl.plotFull, &pl.plotPre, &pl.plotNewFull, &pl.plotNewPre}) {
        delete *c;
        *c = nullptr;
    }
}
