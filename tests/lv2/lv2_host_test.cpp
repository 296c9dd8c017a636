// The LV2 editions as LV2 hosts load them: the built bundle found through
// LV2_PATH by lilv, instantiated with the features a host passes, run with
// real blocks and compared with the .clap module run the same way.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/presets/presets.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include "plugin/fixture.h"
#include "plugin/presets.h"
#include "tools/host/host.h"

namespace {

constexpr const char* kMono = "http://brasswick.com/lv2/grundel-keelhorn#mono";
constexpr const char* kStereo = "http://brasswick.com/lv2/grundel-keelhorn#stereo";
constexpr const char* kStateKey = "http://brasswick.com/lv2/grundel-keelhorn#state";
constexpr double kRate = 48000;
constexpr int32_t kMaxBlock = 256;

// URIDs as a host hands them out.
struct UridMap {
    std::map<std::string, LV2_URID> ids;
    LV2_URID_Map map{this, [](LV2_URID_Map_Handle h, const char* uri) -> LV2_URID {
                         auto& ids = static_cast<UridMap*>(h)->ids;
                         auto it = ids.find(uri);
                         if (it != ids.end())
                             return it->second;
                         const LV2_URID id = LV2_URID(ids.size() + 1);
                         ids[uri] = id;
                         return id;
                     }};
    LV2_URID_Unmap unmap{this, [](LV2_URID_Unmap_Handle h, LV2_URID id) -> const char* {
                             for (const auto& [uri, n] : static_cast<UridMap*>(h)->ids)
                                 if (n == id)
                                     return uri.c_str();
                             return nullptr;
                         }};
    LV2_URID operator()(const char* uri) { return map.map(this, uri); }
};

// The world, loaded once from the build's bundle folder.
struct World {
    LilvWorld* world = nullptr;
    World() {
        setenv("LV2_PATH", KEEL_LV2_PATH, 1);
        world = lilv_world_new();
        lilv_world_load_all(world);
    }
    ~World() { lilv_world_free(world); }
    const LilvPlugin* plugin(const char* uri) {
        LilvNode* n = lilv_new_uri(world, uri);
        const LilvPlugin* p = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), n);
        lilv_node_free(n);
        return p;
    }
};

World& world() {
    static World w;
    return w;
}

// A worker that queues the plug-in's requests for the test to run between blocks.
struct TestWorker {
    std::deque<std::vector<char>> queue;
    int requests = 0;
    LV2_Worker_Schedule schedule{this, [](LV2_Worker_Schedule_Handle h, uint32_t size, const void* data) {
                                     auto* w = static_cast<TestWorker*>(h);
                                     const char* d = static_cast<const char*>(data);
                                     w->queue.emplace_back(d, d + size);
                                     ++w->requests;
                                     return LV2_WORKER_SUCCESS;
                                 }};
};

// One instance with its buffers and control ports, connected by symbol.
struct Lv2 {
    const LilvPlugin* plugin = nullptr;
    LilvInstance* inst = nullptr;
    UridMap urid;
    TestWorker worker;
    int32_t maxBlock = kMaxBlock;
    std::vector<LV2_Options_Option> options;
    LV2_Feature mapF{LV2_URID__map, &urid.map};
    LV2_Feature optF{LV2_OPTIONS__options, nullptr};
    LV2_Feature workF{LV2_WORKER__schedule, &worker.schedule};
    std::vector<const LV2_Feature*> features;
    int channels = 0;
    std::vector<float> in[2], out[2];
    float latency = -1;
    std::map<std::string, float> controls;  // by symbol, every control input
    bool active = false;

    Lv2(const char* uri, bool withWorker = true, double rate = kRate) {
        plugin = world().plugin(uri);
        if (!plugin)
            return;
        options = {{LV2_OPTIONS_INSTANCE, 0, urid(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t),
                    urid(LV2_ATOM__Int), &maxBlock},
                   {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr}};
        optF.data = options.data();
        features = {&mapF, &optF};
        if (withWorker)
            features.push_back(&workF);
        features.push_back(nullptr);
        channels = std::strcmp(uri, kMono) == 0 ? 1 : 2;
        inst = lilv_plugin_instantiate(plugin, rate, features.data());
        if (!inst)
            return;
        const uint32_t ports = lilv_plugin_get_num_ports(plugin);
        for (uint32_t k = 0; k < ports; ++k) {
            const LilvPort* p = lilv_plugin_get_port_by_index(plugin, k);
            const std::string sym = lilv_node_as_string(lilv_port_get_symbol(plugin, p));
            if (sym == "latency") {
                lilv_instance_connect_port(inst, k, &latency);
            } else if (sym.size() > 1 && sym[0] == 'p' && std::isdigit(static_cast<unsigned char>(sym[1]))) {
                LilvNode *def = nullptr, *mn = nullptr, *mx = nullptr;
                lilv_port_get_range(plugin, p, &def, &mn, &mx);
                controls[sym] = lilv_node_as_float(def);
                lilv_node_free(def);
                lilv_node_free(mn);
                lilv_node_free(mx);
            }
        }
        for (auto& [sym, value] : controls)
            lilv_instance_connect_port(inst, port(sym), &value);
    }
    ~Lv2() {
        if (!inst)
            return;
        if (active)
            lilv_instance_deactivate(inst);
        lilv_instance_free(inst);
    }
    void activate() {
        lilv_instance_activate(inst);
        active = true;
    }
    void deactivate() {
        lilv_instance_deactivate(inst);
        active = false;
    }
    uint32_t port(const std::string& sym) {
        LilvNode* n = lilv_new_string(world().world, sym.c_str());
        const LilvPort* p = lilv_plugin_get_port_by_symbol(plugin, n);
        lilv_node_free(n);
        return p ? lilv_port_get_index(plugin, p) : UINT32_MAX;
    }
    // Runs one block of `frames` from the channels' inputs.
    void run(const std::vector<float>* input, uint32_t frames) {
        const char* side[2] = {channels == 1 ? "" : "_l", "_r"};
        for (int c = 0; c < channels; ++c) {
            in[c] = input[c];
            out[c].assign(frames, -7.0f);
            lilv_instance_connect_port(inst, port(std::string("in") + side[c]), in[c].data());
            lilv_instance_connect_port(inst, port(std::string("out") + side[c]), out[c].data());
        }
        lilv_instance_run(inst, frames);
    }
    void serveWorker() {
        const auto* iface = static_cast<const LV2_Worker_Interface*>(
            lilv_instance_get_extension_data(inst, LV2_WORKER__interface));
        while (!worker.queue.empty()) {
            std::vector<char> job = std::move(worker.queue.front());
            worker.queue.pop_front();
            iface->work(lilv_instance_get_handle(inst), nullptr, nullptr, uint32_t(job.size()), job.data());
        }
    }
    const LV2_State_Interface* stateIface() {
        return static_cast<const LV2_State_Interface*>(lilv_instance_get_extension_data(inst, LV2_STATE__interface));
    }
};

// A bass line with harmonics; the right channel a different line.
std::vector<float> bass(int channel, size_t from, uint32_t n) {
    std::vector<float> x(n);
    const double f = channel == 0 ? 55.0 : 73.4;
    for (uint32_t i = 0; i < n; ++i) {
        const double t = double(from + i) / kRate;
        x[i] = float(0.4 * std::sin(2 * M_PI * f * t) + 0.15 * std::sin(2 * M_PI * 3 * f * t + 0.3));
    }
    return x;
}

// Settings that map one to one: knobs, switches, an enumeration and the level,
// none of which needs a new amplifier.
const std::vector<std::pair<int, double>> kSettings = {
    {1, 7.5}, {3, 2.0}, {2, 6.0}, {9, 1.0}, {10, 300.0}, {12, -6.0}, {16, 1.0}, {13, 4.0}};

// The block lengths of the run: pieces of the announced maximum, odd lengths,
// an empty block and one longer than the maximum, which the edition cuts.
const std::vector<uint32_t> kBlocks = {256, 100, 7, 0, 1000, 256, 33, 256, 256, 512, 1, 255};

TEST(Lv2Editions, OutputEqualsTheClapModuleBitForBit) {
    for (const char* uri : {kMono, kStereo}) {
        SCOPED_TRACE(uri);
        Lv2 lv(uri);
        ASSERT_TRUE(lv.inst);
        for (auto [id, v] : kSettings)
            lv.controls["p" + std::to_string(id)] = float(v);
        lv.activate();

        khost::Instance clap;
        ASSERT_TRUE(khost::create(module(), clap));
        const uint32_t ch = uint32_t(lv.channels);
        clap_audio_port_configuration_request_t req[2] = {{true, 0, ch, nullptr, nullptr},
                                                          {false, 0, ch, nullptr, nullptr}};
        ASSERT_TRUE(clap.cap->apply_configuration(clap.plugin, req, 2));
        ASSERT_TRUE(clap.plugin->activate(clap.plugin, kRate, 1, kMaxBlock));
        ASSERT_TRUE(clap.plugin->start_processing(clap.plugin));
        khost::EventList events;
        for (auto [id, v] : kSettings)
            events.pushValue(clap_id(id), float(v));

        size_t pos = 0;
        double energy = 0;
        for (int round = 0; round < 8; ++round) {
            for (uint32_t n : kBlocks) {
                std::vector<float> input[2] = {bass(0, pos, n), bass(1, pos, n)};
                if (ch == 1)
                    input[1].clear();
                lv.run(input, n);
                // The .clap gets the same samples in pieces of at most the announced maximum.
                for (uint32_t done = 0; done < n || (n == 0 && done == 0);) {
                    const uint32_t m = std::min<uint32_t>(n - done, kMaxBlock);
                    khost::Block b;
                    b.setup(ch, ch, m);
                    for (uint32_t c = 0; c < ch; ++c)
                        std::copy(input[c].begin() + done, input[c].begin() + done + m, b.in32[c].begin());
                    ASSERT_EQ(khost::process(clap, b, &events, nullptr), CLAP_PROCESS_CONTINUE);
                    events.clear();
                    for (uint32_t c = 0; c < ch; ++c)
                        for (uint32_t i = 0; i < m; ++i) {
                            ASSERT_EQ(lv.out[c][done + i], b.out32[c][i])
                                << "channel " << c << " sample " << pos + done + i;
                            energy += double(b.out32[c][i]) * b.out32[c][i];
                        }
                    done += m;
                    if (n == 0)
                        break;
                }
                pos += n;
            }
        }
        EXPECT_GT(energy, 1.0) << "the comparison ran on silence";
        EXPECT_EQ(lv.latency, 31.0f);
        clap.plugin->deactivate(clap.plugin);
    }
}

// The state through the state interface directly: the text the .clap saves.
std::string stateText(Lv2& lv, uint32_t* typeOut = nullptr) {
    struct Store {
        Lv2* lv;
        std::string text;
        uint32_t type = 0;
    } s{&lv, {}, 0};
    auto store = [](LV2_State_Handle h, uint32_t key, const void* value, size_t size, uint32_t type,
                    uint32_t) -> LV2_State_Status {
        auto* st = static_cast<Store*>(h);
        if (key != st->lv->urid(kStateKey))
            return LV2_STATE_ERR_UNKNOWN;
        st->text.assign(static_cast<const char*>(value), size);
        st->type = type;
        return LV2_STATE_SUCCESS;
    };
    EXPECT_EQ(lv.stateIface()->save(lilv_instance_get_handle(lv.inst), store, &s, 0, nullptr), LV2_STATE_SUCCESS);
    if (typeOut)
        *typeOut = s.type;
    if (!s.text.empty() && s.text.back() == '\0')
        s.text.pop_back();
    return s.text;
}

LV2_State_Status restoreText(Lv2& lv, const std::string& text, uint32_t type) {
    struct Src {
        Lv2* lv;
        std::string text;
        uint32_t type;
    } s{&lv, text, type};
    auto retrieve = [](LV2_State_Handle h, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags) -> const void* {
        auto* src = static_cast<Src*>(h);
        if (key != src->lv->urid(kStateKey))
            return nullptr;
        *size = src->text.size() + 1;
        *type = src->type;
        *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
        return src->text.c_str();
    };
    return lv.stateIface()->restore(lilv_instance_get_handle(lv.inst), retrieve, &s, 0, nullptr);
}

void play(Lv2& lv, int blocks, size_t& pos) {
    for (int k = 0; k < blocks; ++k) {
        std::vector<float> input[2] = {bass(0, pos, kMaxBlock), bass(1, pos, kMaxBlock)};
        lv.run(input, kMaxBlock);
        lv.serveWorker();
        pos += kMaxBlock;
    }
}

const void* portValue(const char* symbol, void* user, uint32_t* size, uint32_t* type) {
    auto* lv = static_cast<Lv2*>(user);
    auto it = lv->controls.find(symbol);
    if (it == lv->controls.end())
        return nullptr;
    *size = sizeof(float);
    *type = lv->urid(LV2_ATOM__Float);
    return &it->second;
}

void setPortValue(const char* symbol, void* user, const void* value, uint32_t size, uint32_t type) {
    auto* lv = static_cast<Lv2*>(user);
    if (size == sizeof(float) && type == lv->urid(LV2_ATOM__Float) && lv->controls.count(symbol))
        lv->controls[symbol] = *static_cast<const float*>(value);
}

TEST(Lv2Editions, StateRoundTripsThroughLilvWithTheClapText) {
    Lv2 a(kStereo);
    ASSERT_TRUE(a.inst);
    a.controls["p1"] = 8.25f;
    a.controls["p16"] = 2.0f;
    a.controls["p12"] = -3.5f;
    a.activate();
    size_t pos = 0;
    play(a, 20, pos);  // learns the input peak

    const std::string text = stateText(a);
    EXPECT_EQ(text.rfind("keelhorn state 1\n", 0), 0u) << text;
    EXPECT_NE(text.find("\n1=8.25\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n16=2\n"), std::string::npos) << text;
    const size_t peakAt = text.find("\n999=");
    ASSERT_NE(peakAt, std::string::npos);
    EXPECT_GT(std::strtod(text.c_str() + peakAt + 5, nullptr), 0.3) << "the learnt peak is saved";

    // The .clap loads the same text and saves it back unchanged.
    khost::Instance clap;
    ASSERT_TRUE(khost::create(module(), clap));
    ASSERT_TRUE(khost::loadState(clap, text));
    std::string clapText;
    ASSERT_TRUE(khost::saveState(clap, clapText));
    EXPECT_EQ(clapText, text);

    UridMap& map = a.urid;
    LilvState* saved = lilv_state_new_from_instance(a.plugin, a.inst, &map.map, nullptr, nullptr, nullptr, nullptr,
                                                    portValue, &a, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE,
                                                    a.features.data());
    ASSERT_TRUE(saved);
    EXPECT_EQ(lilv_state_get_num_properties(saved), 1u);

    // A fresh instance (its own URID map, as another session's host has) restored from the Turtle text.
    Lv2 b(kStereo);
    ASSERT_TRUE(b.inst);
    b.activate();
    char* ttl = lilv_state_to_string(world().world, &map.map, &map.unmap, saved, "urn:test:state", nullptr);
    ASSERT_TRUE(ttl);
    LilvState* loaded = lilv_state_new_from_string(world().world, &b.urid.map, ttl);
    lilv_free(ttl);
    ASSERT_TRUE(loaded);
    lilv_state_restore(loaded, b.inst, setPortValue, &b, 0, b.features.data());
    EXPECT_EQ(stateText(b), text) << "every value and the learnt peak restored";
    EXPECT_EQ(b.controls["p1"], 8.25f);
    EXPECT_EQ(b.controls["p16"], 2.0f);
    // Blocks after the restore keep the restored values.
    size_t posB = 0;
    play(b, 4, posB);
    EXPECT_EQ(stateText(b).substr(0, peakAt), text.substr(0, peakAt));
    lilv_state_free(saved);
    lilv_state_free(loaded);
}

// Every factory preset, as a host lists and loads them: found among the
// plug-in's related resources, restored through lilv (port values), and its
// values read back from the instance's state after a block.
TEST(Lv2Editions, FactoryPresetsLoadWithTheTablesValues) {
    LilvWorld* w = world().world;
    LilvNode* presetClass = lilv_new_uri(w, LV2_PRESETS__Preset);
    for (const char* uri : {kMono, kStereo}) {
        SCOPED_TRACE(uri);
        Lv2 lv(uri);
        ASSERT_TRUE(lv.inst);
        lv.activate();
        LilvNodes* presets = lilv_plugin_get_related(lv.plugin, presetClass);
        EXPECT_EQ(int(lilv_nodes_size(presets)), kFactoryPresetCount);
        int found = 0;
        LILV_FOREACH (nodes, it, presets) {
            const LilvNode* preset = lilv_nodes_get(presets, it);
            lilv_world_load_resource(w, preset);
            LilvState* st = lilv_state_new_from_world(w, &lv.urid.map, preset);
            ASSERT_TRUE(st) << lilv_node_as_uri(preset);
            const char* label = lilv_state_get_label(st);
            ASSERT_TRUE(label);
            const FactoryPreset* fp = nullptr;
            for (int k = 0; k < kFactoryPresetCount; ++k)
                if (std::strcmp(FACTORY_PRESETS[k].name, label) == 0)
                    fp = &FACTORY_PRESETS[k];
            ASSERT_TRUE(fp) << label;
            SCOPED_TRACE(label);
            ++found;
            lilv_state_restore(st, lv.inst, setPortValue, &lv, 0, lv.features.data());
            lilv_state_free(st);
            size_t pos = 0;
            play(lv, 1, pos);
            const std::string text = stateText(lv);
            for (int id = 0; id < kParamCount; ++id) {
                if (id == P_STANDBY || id == P_LEVEL_DBU)
                    continue;  // no port, so a preset leaves it; the level's dBu view is never saved
                char line[64];
                std::snprintf(line, sizeof line, "\n%d=%.17g\n", id, fp->values[id]);
                EXPECT_NE(text.find(line), std::string::npos) << "parameter " << id << " in\n" << text;
            }
        }
        EXPECT_EQ(found, kFactoryPresetCount);
        lilv_nodes_free(presets);
    }
    lilv_node_free(presetClass);
}

TEST(Lv2Editions, BadStatesAreRefusedAndTheInstanceKeepsItsValues) {
    Lv2 lv(kMono);
    ASSERT_TRUE(lv.inst);
    lv.controls["p3"] = 9.0f;
    lv.activate();
    size_t pos = 0;
    play(lv, 2, pos);
    const std::string before = stateText(lv);
    const uint32_t str = lv.urid(LV2_ATOM__String);
    struct Case {
        const char* what;
        std::string text;
        uint32_t type;
        LV2_State_Status want;
    };
    const Case cases[] = {
        {"wrong type", before, lv.urid(LV2_ATOM__Chunk), LV2_STATE_ERR_BAD_TYPE},
        {"another plug-in's text", "gain=3\nmix=0.5\n", str, LV2_STATE_ERR_UNKNOWN},
        {"cut off", before.substr(0, before.size() / 2), str, LV2_STATE_ERR_UNKNOWN},
        {"too long", std::string(70000, '1'), str, LV2_STATE_ERR_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(restoreText(lv, c.text, c.type), c.want);
        EXPECT_EQ(stateText(lv), before);
    }
    // No property at all.
    auto none = [](LV2_State_Handle, uint32_t, size_t*, uint32_t*, uint32_t*) -> const void* { return nullptr; };
    EXPECT_EQ(lv.stateIface()->restore(lilv_instance_get_handle(lv.inst), none, nullptr, 0, nullptr),
              LV2_STATE_ERR_NO_PROPERTY);
    play(lv, 2, pos);
    for (float x : lv.out[0])
        ASSERT_TRUE(std::isfinite(x));
}

// Runs `lv` next to a reference that stays at 1x, the same input in both,
// until the oversampling change of `lv` is heard (the outputs part): the
// count of blocks it took, or -1 when it is not heard within the time limit.
// The change itself is silent until the rebuilt amplifier is swapped in, so
// the first block is always equal.
int rebuildHeard(Lv2& lv, bool serveWorker) {
    Lv2 ref(kMono);
    if (!ref.inst)
        return -1;
    ref.activate();
    lv.activate();
    size_t pos = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    lv.controls["p11"] = 2.0f;  // 4x
    while (std::chrono::steady_clock::now() < until) {
        std::vector<float> input[2] = {bass(0, pos, kMaxBlock), {}};
        lv.run(input, kMaxBlock);
        ref.run(input, kMaxBlock);
        pos += kMaxBlock;
        if (lv.out[0] != ref.out[0])
            return int(pos / kMaxBlock);
        if (serveWorker)
            lv.serveWorker();
        // Real time between blocks, as a host's audio thread leaves it.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return -1;
}

TEST(Lv2Editions, OversamplingChangeRebuildsThroughTheHostsWorker) {
    Lv2 lv(kMono);
    ASSERT_TRUE(lv.inst);
    EXPECT_GT(rebuildHeard(lv, true), 1);
    EXPECT_GE(lv.worker.requests, 1);
}

TEST(Lv2Editions, OversamplingChangeRebuildsWithoutAWorker) {
    Lv2 lv(kMono, false);
    ASSERT_TRUE(lv.inst);
    EXPECT_GT(rebuildHeard(lv, false), 1);
    EXPECT_EQ(lv.worker.requests, 0);
}

TEST(Lv2Editions, OddHostsAreRefusedOrStillPlay) {
    // Sample rates no audio interface runs at: refused at instantiation.
    for (double rate : {0.0, 4000.0, 1e6, std::nan("")}) {
        Lv2 lv(kStereo, true, rate);
        EXPECT_FALSE(lv.inst) << rate;
    }
    // No features at all (no urid:map, options or worker), as a bare file
    // processor passes: it plays, and the state is refused for want of URIDs.
    {
        const LilvPlugin* p = world().plugin(kMono);
        ASSERT_TRUE(p);
        LilvInstance* bare = lilv_plugin_instantiate(p, kRate, nullptr);
        ASSERT_TRUE(bare);
        float in[64], out[64], latency = 0;
        // Every control at 5: in range or clamped into it (the switches on, 4x oversampling).
        std::vector<float> controls(lilv_plugin_get_num_ports(p), 5.0f);
        for (uint32_t k = 3; k < controls.size(); ++k)
            lilv_instance_connect_port(bare, k, &controls[k]);
        lilv_instance_connect_port(bare, 0, in);
        lilv_instance_connect_port(bare, 1, out);
        lilv_instance_connect_port(bare, 2, &latency);
        lilv_instance_activate(bare);
        for (int k = 0; k < 100; ++k) {
            for (int i = 0; i < 64; ++i)
                in[i] = float(0.3 * std::sin(0.01 * (64 * k + i)));
            lilv_instance_run(bare, 64);
            for (float x : out)
                ASSERT_TRUE(std::isfinite(x));
        }
        EXPECT_EQ(latency, 31.0f);
        const auto* st =
            static_cast<const LV2_State_Interface*>(lilv_instance_get_extension_data(bare, LV2_STATE__interface));
        auto store = [](LV2_State_Handle, uint32_t, const void*, size_t, uint32_t, uint32_t) {
            return LV2_STATE_SUCCESS;
        };
        EXPECT_EQ(st->save(lilv_instance_get_handle(bare), store, nullptr, 0, nullptr), LV2_STATE_ERR_NO_FEATURE);
        lilv_instance_deactivate(bare);
        lilv_instance_free(bare);
    }

    // NaN in a control port and an unconnected input: the documented clamp, finite output.
    Lv2 lv(kStereo);
    ASSERT_TRUE(lv.inst);
    lv.activate();
    lv.controls["p1"] = std::nanf("");
    size_t pos = 0;
    play(lv, 3, pos);
    const std::string text = stateText(lv);
    EXPECT_NE(text.find("\n1=10\n"), std::string::npos) << "NaN takes the maximum, as a CLAP event does";
    lilv_instance_connect_port(lv.inst, lv.port("in_r"), nullptr);
    std::vector<float> out[2] = {std::vector<float>(300), std::vector<float>(300)};
    std::vector<float> in = bass(0, 0, 300);
    lilv_instance_connect_port(lv.inst, lv.port("in_l"), in.data());
    lilv_instance_connect_port(lv.inst, lv.port("out_l"), out[0].data());
    lilv_instance_connect_port(lv.inst, lv.port("out_r"), out[1].data());
    lilv_instance_run(lv.inst, 300);
    for (const auto& o : out)
        for (float x : o)
            ASSERT_TRUE(std::isfinite(x));
    // Deactivated and activated again, it plays on.
    lv.deactivate();
    lv.activate();
    play(lv, 2, pos);
    EXPECT_EQ(lv.latency, 31.0f);
}

// The output ports the editor reads: the drives and power move with a loud
// input, the input peak follows it, the block counter counts run calls, the
// running configuration and rate are the instance's; a step of the reset
// port restarts the input peak, its first value restarts nothing.
TEST(Lv2Editions, MonitorPortsAndPeakReset) {
    Lv2 lv(kMono);
    ASSERT_TRUE(lv.inst);
    std::map<std::string, float> mon = {{"drive_v1", -1}, {"drive_power", -1}, {"power_w", -1}, {"cpu_load", -1},
                                        {"input_peak", -1}, {"os_running", -1}, {"full_supply_running", -1},
                                        {"idle", -1}, {"blocks", -1}, {"sample_rate", -1}};
    for (auto& [sym, v] : mon) {
        ASSERT_NE(lv.port(sym), UINT32_MAX) << sym;
        lilv_instance_connect_port(lv.inst, lv.port(sym), &v);
    }
    float reset = 3;  // a session's saved value
    lilv_instance_connect_port(lv.inst, lv.port("peak_reset"), &reset);
    lv.activate();
    size_t pos = 0;
    play(lv, 40, pos);
    EXPECT_EQ(mon["blocks"], 40.0f);
    EXPECT_EQ(mon["sample_rate"], float(kRate));
    EXPECT_EQ(mon["os_running"], 1.0f);
    EXPECT_EQ(mon["full_supply_running"], 0.0f);
    EXPECT_EQ(mon["idle"], 0.0f);
    EXPECT_GT(mon["drive_v1"], 0.0f);
    EXPECT_GT(mon["power_w"], 0.0f);
    EXPECT_GE(mon["cpu_load"], 0.0f);
    // The peak of the bass line, within the held peak's tracking.
    EXPECT_GT(mon["input_peak"], 0.3f);
    EXPECT_LE(mon["input_peak"], 0.56f);

    // Silence keeps the peak; after a step of the reset port it starts from nothing.
    std::vector<float> quiet[2] = {std::vector<float>(kMaxBlock, 0.0f), std::vector<float>(kMaxBlock, 0.0f)};
    for (int k = 0; k < 4; ++k)
        lv.run(quiet, kMaxBlock);
    EXPECT_GT(mon["input_peak"], 0.3f);
    reset = 4;
    for (int k = 0; k < 4; ++k)
        lv.run(quiet, kMaxBlock);
    EXPECT_EQ(mon["input_peak"], 0.0f);
    EXPECT_EQ(mon["blocks"], 48.0f);
}

// A host's export or bounce says so through the lv2:freeWheeling port: a
// pause between two blocks is then no stall (the amplifier plays on as
// without it, bit for bit), and the offline oversampling takes over. With the
// port off the same pause resets the amplifier, which is what makes the
// pause visible at all.
TEST(Lv2Editions, FreeWheelingTakesAPauseForNoStall) {
    LilvNode* inputClass = lilv_new_uri(world().world, LV2_CORE__InputPort);
    LilvNode* designation = lilv_new_uri(world().world, LV2_CORE__freeWheeling);
    const LilvPlugin* plugin = world().plugin(kMono);
    ASSERT_TRUE(plugin);
    const LilvPort* fwPort = lilv_plugin_get_port_by_designation(plugin, inputClass, designation);
    lilv_node_free(inputClass);
    lilv_node_free(designation);
    ASSERT_TRUE(fwPort) << "no port designated lv2:freeWheeling";
    const uint32_t fwIndex = lilv_port_get_index(plugin, fwPort);

    // 40 blocks, with a pause of `pauseMs` after the 20th.
    auto render = [&](float freeWheel, int pauseMs) {
        Lv2 lv(kMono);
        EXPECT_TRUE(lv.inst);
        std::vector<std::vector<float>> out;
        if (!lv.inst)
            return out;
        float fw = freeWheel;
        lilv_instance_connect_port(lv.inst, fwIndex, &fw);
        lv.activate();
        size_t pos = 0;
        for (int k = 0; k < 40; ++k) {
            if (k == 20 && pauseMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            std::vector<float> input[2] = {bass(0, pos, kMaxBlock), {}};
            lv.run(input, kMaxBlock);
            lv.serveWorker();
            out.push_back(lv.out[0]);
            pos += kMaxBlock;
        }
        return out;
    };
    const auto straight = render(1.0f, 0);
    ASSERT_EQ(straight.size(), 40u);
    EXPECT_EQ(render(1.0f, 400), straight) << "a pause while free-wheeling reset the amplifier";
    const auto live = render(0.0f, 400);
    ASSERT_EQ(live.size(), 40u);
    EXPECT_NE(live[20], straight[20]) << "in real time the same pause is a stall";

    // The offline oversampling: at least 2x while free-wheeling, 1x in real time.
    Lv2 lv(kMono);
    ASSERT_TRUE(lv.inst);
    float fw = 0, running = -1;
    lilv_instance_connect_port(lv.inst, fwIndex, &fw);
    lilv_instance_connect_port(lv.inst, lv.port("os_running"), &running);
    lv.controls["p19"] = 1.0f;  // "At least 2x"
    lv.activate();
    size_t pos = 0;
    auto playUntil = [&](float want) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (running != want && std::chrono::steady_clock::now() < until) {
            std::vector<float> input[2] = {bass(0, pos, kMaxBlock), {}};
            lv.run(input, kMaxBlock);
            lv.serveWorker();
            pos += kMaxBlock;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return running;
    };
    EXPECT_EQ(playUntil(1.0f), 1.0f);
    fw = 1;
    EXPECT_EQ(playUntil(2.0f), 2.0f) << "free-wheeling did not bring the offline factor";
    fw = 0;
    EXPECT_EQ(playUntil(1.0f), 1.0f);
}

} // namespace
