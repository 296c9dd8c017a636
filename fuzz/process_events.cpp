// pl_process on an activated instance with real amplifiers, fed with blocks
// the input describes: 1 to 2048 frames, mono or stereo (or odd) ports of
// 32 or 64 bits with null channel pointers, any input samples, and event
// lists of any type, space, size, parameter id, value and time.
//
// Each event lives in an allocation of its own, sized so that the sanitizer
// sees both ways a plug-in can misread one: an event whose header claims
// fewer bytes than the record of its type holds exactly the claimed bytes
// (the plug-in must not read past header.size), and one that claims more
// holds its record and maybe a little more, never the claimed size (the
// plug-in must not trust header.size beyond the record it expects).
//
// Every output sample the plug-in writes must be finite and, in magnitude,
// below the amplifier's blow-up level times the largest output gain set since
// the input began: the amplifier passes only samples below that level (larger
// ones mean a blown-up circuit and are replaced by silence), and the shell
// scales them by the output level, at most +24 dB, with fades that only
// attenuate. The level is 10 for the whole amplifier and 500 once the
// after-preamp tap has been switched on, whose healthy output goes past 10.
//
// The host serves the plug-in's main-thread requests when the layout byte asks
// for it, and now and then waits for the worker's rebuild or resettle to
// finish, so that the hand-over of rebuilt and resettled amplifiers to the
// audio thread runs under the fuzzer too.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "amp/amp.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/instance.h"
#include "plugin/state.h"

namespace {

constexpr double kRate = 48000;
constexpr uint32_t kMaxFrames = 512;  // announced at activation; larger blocks come too
constexpr uint32_t kBlockFrames = 2048;

// Size of the record of each core event type; other types are a bare header.
size_t recordSize(uint16_t space, uint16_t type) {
    if (space != CLAP_CORE_EVENT_SPACE_ID)
        return sizeof(clap_event_header_t);
    switch (type) {
    case CLAP_EVENT_NOTE_ON:
    case CLAP_EVENT_NOTE_OFF:
    case CLAP_EVENT_NOTE_CHOKE:
    case CLAP_EVENT_NOTE_END: return 40;
    case CLAP_EVENT_NOTE_EXPRESSION: return 40;
    case CLAP_EVENT_PARAM_VALUE: return sizeof(clap_event_param_value_t);
    case CLAP_EVENT_PARAM_MOD: return sizeof(clap_event_param_mod_t);
    case CLAP_EVENT_PARAM_GESTURE_BEGIN:
    case CLAP_EVENT_PARAM_GESTURE_END: return sizeof(clap_event_param_gesture_t);
    case CLAP_EVENT_TRANSPORT: return 104;
    case CLAP_EVENT_MIDI: return 24;
    case CLAP_EVENT_MIDI_SYSEX: return 40;
    case CLAP_EVENT_MIDI2: return 36;
    default: return sizeof(clap_event_header_t);
    }
}

struct Events {
    std::vector<std::unique_ptr<uint8_t[]>> mem;
    uint32_t count = 0;      // what size() reports
    bool nullPastEnd = false;
    clap_input_events_t list{};
};

uint32_t evSize(const clap_input_events_t* l) { return static_cast<Events*>(l->ctx)->count; }

const clap_event_header_t* evGet(const clap_input_events_t* l, uint32_t k) {
    auto* e = static_cast<Events*>(l->ctx);
    if (k >= e->mem.size())
        return nullptr;
    return reinterpret_cast<const clap_event_header_t*>(e->mem[k].get());
}

void buildEvents(kfuzz::Input& in, Events& ev) {
    const uint8_t n = in.u8() % 24;
    for (uint8_t k = 0; k < n; ++k) {
        const uint8_t kind = in.u8();
        clap_event_header_t h{};
        h.space_id = (kind & 0x80) ? in.u16() : uint16_t(CLAP_CORE_EVENT_SPACE_ID);
        h.type = (kind & 0x40) ? in.u16() : uint16_t(kind % 13);
        if ((kind & 0x30) == 0 && (kind & 0x40) == 0)
            h.type = CLAP_EVENT_PARAM_VALUE;
        h.time = (kind & 0x08) ? in.u32() : in.u8();
        h.flags = in.u8();
        const size_t rec = recordSize(h.space_id, h.type);
        const uint8_t sizeMode = in.u8();
        if (sizeMode < 160)
            h.size = uint32_t(rec);
        else if (sizeMode < 208)
            h.size = in.u8() % (rec + 1);  // shorter than the record, maybe 0
        else
            h.size = uint32_t(rec) + 1 + in.u32() % 100000;  // longer than what is there
        size_t real = std::max<size_t>(h.size, sizeof(clap_event_header_t));
        if (h.size > rec)
            real = rec + std::min<size_t>(h.size - rec, in.u8() % 17);
        auto mem = std::make_unique<uint8_t[]>(real);
        std::memset(mem.get(), 0, real);
        std::memcpy(mem.get(), &h, sizeof h);
        // The fields of a value or modulation event, where the bytes reach them.
        const uint8_t idMode = in.u8();
        const clap_id pid = idMode < 200 ? clap_id(idMode % 20) : in.u32();
        const uint8_t valMode = in.u8();
        const double value = valMode < 96 ? kfuzz::specialDouble(in.u8())
                             : valMode < 192 ? (in.u16() / 65535.0) * 6000 - 1000
                                             : in.rawDouble();
        if (real >= offsetof(clap_event_param_value_t, param_id) + sizeof(clap_id))
            std::memcpy(mem.get() + offsetof(clap_event_param_value_t, param_id), &pid, sizeof pid);
        if (real >= offsetof(clap_event_param_value_t, value) + sizeof(double))
            std::memcpy(mem.get() + offsetof(clap_event_param_value_t, value), &value, sizeof value);
        ev.mem.push_back(std::move(mem));
    }
    ev.count = uint32_t(ev.mem.size());
    if (in.u8() >= 240)
        ev.count += 1 + in.u8() % 4;  // a list whose get answers null past its events
    ev.list = {&ev, evSize, evGet};
}

// Events the plug-in sends: copied as a host would, by the size they claim.
struct OutEvents {
    std::vector<std::vector<uint8_t>> got;
};

bool outPush(const clap_output_events_t* l, const clap_event_header_t* e) {
    KFUZZ_CHECK(e && e->size >= sizeof(clap_event_header_t) && e->size <= 4096);
    auto* o = static_cast<OutEvents*>(l->ctx);
    const auto* b = reinterpret_cast<const uint8_t*>(e);
    o->got.emplace_back(b, b + e->size);
    return true;
}

// One port's buffers: exactly `frames` samples per channel, each channel its
// own allocation, some channel pointers null.
struct Port {
    std::vector<std::unique_ptr<float[]>> ch32;
    std::vector<std::unique_ptr<double[]>> ch64;
    std::vector<float*> ptr32;
    std::vector<double*> ptr64;
    clap_audio_buffer_t buf{};
};

void buildPort(kfuzz::Input& in, Port& p, uint32_t channels, uint32_t frames, bool isInput) {
    const uint8_t mode = in.u8();
    const bool has32 = (mode & 3) != 1;  // 32-bit, 64-bit, or both (the plug-in then uses 32-bit)
    const bool has64 = (mode & 3) != 0;
    const uint8_t nullMask = (mode & 0x80) ? in.u8() : 0;
    for (uint32_t c = 0; c < channels; ++c) {
        const bool null = nullMask & (1u << (c % 8));
        if (has32) {
            p.ch32.emplace_back(null ? nullptr : new float[frames]);
            p.ptr32.push_back(p.ch32.back().get());
        }
        if (has64) {
            p.ch64.emplace_back(null ? nullptr : new double[frames]);
            p.ptr64.push_back(p.ch64.back().get());
        }
    }
    // Outputs start as NaN, so that a sample the plug-in leaves unwritten shows.
    const float fill32 = isInput ? 0.0f : std::nanf("");
    const double fill64 = isInput ? 0.0 : std::nan("");
    for (auto& c : p.ch32)
        if (c)
            std::fill(c.get(), c.get() + frames, fill32);
    for (auto& c : p.ch64)
        if (c)
            std::fill(c.get(), c.get() + frames, fill64);
    p.buf.data32 = has32 && channels ? p.ptr32.data() : nullptr;
    p.buf.data64 = has64 && channels ? p.ptr64.data() : nullptr;
    p.buf.channel_count = channels;
}

// Input samples: silence, noise, a sine, a constant, sparse specials.
void fillInput(kfuzz::Input& in, Port& p, uint32_t frames) {
    const uint8_t kind = in.u8();
    const double amp = (kind & 0x80) ? kfuzz::specialDouble(in.u8()) : in.u8() / 255.0;
    const double freq = 20 + in.u16() % 5000;
    for (uint32_t c = 0; c < p.buf.channel_count; ++c) {
        const bool sameAsLeft = c > 0 && (kind & 0x40);
        for (uint32_t i = 0; i < frames; ++i) {
            double x = 0;
            switch (kind % 5) {
            case 0: x = 0; break;
            case 1: x = amp * (int8_t(in.u8()) / 128.0); break;
            case 2: x = amp * std::sin(2 * M_PI * freq * i / kRate + (sameAsLeft ? 0 : c)); break;
            case 3: x = amp; break;
            case 4: x = (i % 97 == 0) ? kfuzz::specialDouble(in.u8()) : 0; break;
            }
            if (p.buf.data32 && p.buf.data32[c])
                p.buf.data32[c][i] = float(x);
            if (p.buf.data64 && p.buf.data64[c])
                p.buf.data64[c][i] = x;
        }
    }
}

// The samples of the first output port that the plug-in writes: the 32-bit
// buffers when there are any, else the 64-bit ones.
void checkOutput(const Port& p, uint32_t frames, double bound) {
    for (uint32_t c = 0; c < p.buf.channel_count; ++c) {
        for (uint32_t i = 0; i < frames; ++i) {
            double x;
            if (p.buf.data32) {
                if (!p.buf.data32[c])
                    break;
                x = p.buf.data32[c][i];
            } else if (p.buf.data64) {
                if (!p.buf.data64[c])
                    break;
                x = p.buf.data64[c][i];
            } else {
                break;
            }
            if (!(std::isfinite(x) && std::fabs(x) < bound)) {
                std::fprintf(stderr, "fuzz: output channel %u sample %u of %u is %g (bound %g)\n", c, i, frames,
                             x, bound);
                std::abort();
            }
        }
    }
}

// The input event list, or none at all.
const clap_input_events_t* eventsOf(uint8_t layout, const Events& ev) {
    return (layout & 0x10) && (layout & 0x08) ? nullptr : &ev.list;
}

khost::Instance& activated() {
    static khost::Instance inst;
    static bool made = [] {
        kfuzz::createOrDie(inst);
        if (!inst.plugin->activate(inst.plugin, kRate, 1, kMaxFrames) || !self(inst.plugin)->amp) {
            std::fprintf(stderr, "fuzz: activation failed\n");
            std::abort();
        }
        inst.plugin->start_processing(inst.plugin);
        return true;
    }();
    (void)made;
    return inst;
}

// The state every input starts from: default values, no input peak, and the
// running amplifiers back at their settled state.
void restart(khost::Instance& inst) {
    static std::string defaults = [] {
        std::string s;
        for (int id = 0; id < kParamCount; ++id)
            s += std::to_string(id) + "=" + std::to_string(PD[id].def) + "\n";
        return s + std::to_string(kPeakKey) + "=0\n";
    }();
    KFUZZ_CHECK(khost::loadState(inst, defaults));
    inst.plugin->reset(inst.plugin);
}

// Serves the plug-in's main-thread request, if any; with `wait`, also waits
// (serving requests) until the worker's job has published its amplifiers, at
// most 30 s, as a host whose main thread keeps running would. (The job stays
// in flight until the audio thread takes them, which the next blocks do.)
void serveMainThread(khost::Instance& inst, bool wait) {
    khost::serveCallback(inst);
    if (!wait)
        return;
    const Plugin* pl = self(inst.plugin);
    auto working = [pl] {
        return pl->jobInFlight.load() && !pl->rebuilt.load() && !pl->resettled.load();
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (working() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        khost::serveCallback(inst);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    khost::Instance& inst = activated();
    restart(inst);
    // The largest output gain the instance has been given during this input,
    // and whether the after-preamp tap has been on (at the end of the previous
    // input too: its crossfade out may not be over yet).
    static bool tapAtEnd = false;
    double gainMax = 0;
    bool tapSeen = tapAtEnd;
    auto noteGain = [&] {
        double db = 0, tap = 0;
        KFUZZ_CHECK(inst.params->get_value(inst.plugin, P_OUTPUT, &db));
        KFUZZ_CHECK(inst.params->get_value(inst.plugin, P_TAP, &tap));
        gainMax = std::max(gainMax, std::pow(10.0, db / 20.0));
        tapAtEnd = tap > 0.5;
        tapSeen = tapSeen || tapAtEnd;
    };
    noteGain();
    kfuzz::Input in(data, size);
    const uint8_t blocks = 1 + in.u8() % 3;
    for (uint8_t b = 0; b < blocks; ++b) {
        const uint8_t layout = in.u8();
        // Mostly short blocks, which keeps the fuzzer fast; long ones up to 2048 frames now and then.
        const uint16_t f = in.u16();
        const uint32_t frames = 1 + ((f & 0x8000) ? f % kBlockFrames : f % 256);
        const uint32_t inCh = layout & 0x80 ? in.u8() % 5 : 1 + (layout & 1);
        const uint32_t outCh = layout & 0x80 ? in.u8() % 5 : 1 + ((layout >> 1) & 1);
        const uint32_t inPorts = (layout & 0x40) ? in.u8() % 3 : 1;
        const uint32_t outPorts = (layout & 0x20) ? in.u8() % 3 : 1;
        std::vector<Port> ins(inPorts), outs(outPorts);
        for (auto& p : ins) {
            buildPort(in, p, inCh, frames, true);
        }
        for (auto& p : outs)
            buildPort(in, p, outCh, frames, false);
        if (!ins.empty())
            fillInput(in, ins[0], frames);
        std::vector<clap_audio_buffer_t> inBufs, outBufs;
        for (auto& p : ins)
            inBufs.push_back(p.buf);
        for (auto& p : outs)
            outBufs.push_back(p.buf);

        Events ev;
        buildEvents(in, ev);
        OutEvents oev;
        clap_output_events_t outList{&oev, outPush};

        // Now and then the host resets, or flushes the events instead of processing.
        const uint8_t action = in.u8();
        if (action >= 200 && action < 230)
            inst.plugin->reset(inst.plugin);
        if (action >= 230) {
            inst.params->flush(inst.plugin, eventsOf(layout, ev), &outList);
            noteGain();
            if (layout & 0x04)
                serveMainThread(inst, false);
            continue;
        }

        clap_process_t proc{};
        proc.steady_time = -1;
        proc.frames_count = frames;
        proc.audio_inputs = inBufs.empty() ? nullptr : inBufs.data();
        proc.audio_outputs = outBufs.empty() ? nullptr : outBufs.data();
        proc.audio_inputs_count = uint32_t(inBufs.size());
        proc.audio_outputs_count = uint32_t(outBufs.size());
        proc.in_events = eventsOf(layout, ev);
        proc.out_events = &outList;
        KFUZZ_CHECK(inst.plugin->process(inst.plugin, &proc) == CLAP_PROCESS_CONTINUE);
        noteGain();
        if (!outBufs.empty()) {
            // The plug-in wrote port 0 through the buffers the record points at.
            outs[0].buf = outBufs[0];
            const double level = tapSeen ? keel::kBlowUpTap : keel::kBlowUpWhole;
            checkOutput(outs[0], frames, level * gainMax * (1 + 1e-6));
        }
        if (layout & 0x04)
            serveMainThread(inst, action < 8);
    }
    return 0;
}
