// `keelhorn shot`: one editor frame of a live instance, as a PNG, without an
// X server. The instance is the plug-in's own code linked in (the editor is
// not reachable through the plug-in ABI): activated, fed a few seconds of the
// demo bass so that the meters move, with its real response curves.
#include <cairo.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

#include "editor/gui.h"
#include "editor/window.h"
#include "plugin/editor_link.h"
#include "plugin/plugin.h"
#include "plugin/presets.h"
#include "tools/cli/args.h"
#include "tools/cli/bass.h"
#include "tools/cli/presets.h"
#include "tools/cli/resolve.h"
#include "tools/keelhorn/commands.h"

namespace {

constexpr double kRate = 48000;
constexpr uint32_t kBlock = 512;
constexpr double kPlaySeconds = 2.0;

void usage(FILE* f) {
    std::fprintf(f,
                 "usage: keelhorn shot OUT.png [--width W] [--preset NAME] [--set NAME=VALUE]...\n"
                 "\n"
                 "Renders one frame of the plug-in's editor into a PNG: the instance plays\n"
                 "%.0f s of the demo bass first, so meters and curves are live. W is the\n"
                 "window width in pixels (%d to %d, default 1400); the height follows.\n"
                 "--preset loads a factory or user preset before the --set values.\n",
                 kPlaySeconds, kcli::kMinShotWidth, kcli::kMaxShotWidth);
}

// Plays the demo riff through the instance, block by block, serving its
// main-thread requests between blocks as a host would.
void play(khost::Instance& inst) {
    std::vector<float> bass = kcli::demoBass(int(kRate), kPlaySeconds);
    khost::Block b;
    for (size_t at = 0; at + kBlock <= bass.size(); at += kBlock) {
        b.setup(1, 2, kBlock);
        std::copy(bass.begin() + long(at), bass.begin() + long(at + kBlock), b.in32[0].begin());
        khost::process(inst, b, nullptr, nullptr);
        khost::serveCallback(inst);
    }
}

void drawFrame(kgui::Gui& g, cairo_surface_t* s) {
    cairo_t* cr = cairo_create(s);
    g.drawTo(cr);
    cairo_destroy(cr);
    cairo_surface_flush(s);
}

} // namespace

int cmdShot(int argc, char** argv) {
    kcli::ShotArgs a = kcli::parseShotArgs(std::vector<std::string>(argv, argv + argc));
    if (a.help) {
        usage(stdout);
        return 0;
    }
    if (!a.error.empty()) {
        std::fprintf(stderr, "keelhorn: %s (try keelhorn shot --help)\n", a.error.c_str());
        return 2;
    }
    khost::Module m;
    m.factory = &FACTORY;
    khost::Instance inst;
    if (!khost::create(m, inst)) {
        std::fprintf(stderr, "keelhorn: cannot create the plug-in\n");
        return 1;
    }
    std::vector<kcli::ParamValue> sets;
    std::string error;
    if (!kcli::resolveSets(inst, a.opts.sets, sets, error) ||
        (!a.opts.preset.empty() && !kcli::applyPreset(&PRESET_DISCOVERY_FACTORY, inst, a.opts.preset, error))) {
        std::fprintf(stderr, "keelhorn: %s\n", error.c_str());
        return 1;
    }
    khost::EventList ev;
    for (const auto& s : sets)
        ev.pushValue(s.id, s.value);
    inst.params->flush(inst.plugin, &ev.in, nullptr);
    inst.plugin->activate(inst.plugin, kRate, 1, kBlock);
    inst.plugin->start_processing(inst.plugin);
    play(inst);

    Plugin& pl = *self(inst.plugin);
    kgui::Gui g;
    bindCallbacks(pl, g);
    g.width = a.opts.width;
    g.height = int(kgui::roundSize(kgui::heightFor(a.opts.width)));
    g.panelImage = kgui::decodePanel();
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, g.width, g.height), cairo_surface_destroy);

    // The first frames ask for the response curves; the plot thread builds
    // its cores meanwhile. Frames go on as the editor's timer would drive them.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    do {
        feedEditor(pl, g);
        drawFrame(g, surface.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
    } while (g.curve.empty() && std::chrono::steady_clock::now() < deadline);
    // The wait was a pause of the host, after which the meters rest: the
    // riff plays once more, and the frame is drawn as it ends.
    play(inst);
    feedEditor(pl, g);
    drawFrame(g, surface.get());

    const std::string tmp = a.opts.out + ".part";
    if (cairo_surface_write_to_png(surface.get(), tmp.c_str()) != CAIRO_STATUS_SUCCESS ||
        std::rename(tmp.c_str(), a.opts.out.c_str()) != 0) {
        std::remove(tmp.c_str());
        std::fprintf(stderr, "keelhorn: cannot write '%s'\n", a.opts.out.c_str());
        return 1;
    }
    std::printf("wrote a %d x %d editor frame%s -> %s\n", g.width, g.height,
                g.curve.empty() ? " (no response curves yet)" : "", a.opts.out.c_str());
    inst.plugin->stop_processing(inst.plugin);
    inst.plugin->deactivate(inst.plugin);
    return 0;
}
