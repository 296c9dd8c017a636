// Presets as hosts find and load them: the preset-discovery factory through
// the module's entry, its provider's locations and metadata, a crawl of the
// user folder, and the plug-in's preset-load extension.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio_thread.h"
#include "fixture.h"
#include "plugin/bridge.h"
#include "plugin/plugin.h"
#include "plugin/presets.h"

namespace {

namespace fs = std::filesystem;

// What the provider declared to the host's indexer.
struct Indexer {
    // A copy of one declare_location call. The strings are copied because the record passed in
    // need not outlive the call, and hasPath keeps a null path apart from an empty one, a
    // difference that path alone would lose.
    struct Location {
        uint32_t flags;
        std::string name;
        uint32_t kind;
        bool hasPath;
        std::string path;
    };
    // The C record handed to the factory. Its indexer_data points back at this object, so an
    // Indexer must stay where it was built: a copy would carry a record that still points at the
    // original.
    clap_preset_discovery_indexer_t record{};
    std::vector<std::string> extensions;
    std::vector<Location> locations;

    // Fills the record with lambdas that capture nothing, since a C function pointer has no room
    // for state. Each one that records something finds its object again through indexer_data, so
    // that field has to be set before the record is handed out.
    Indexer() {
        record.clap_version = CLAP_VERSION_INIT;
        record.name = "presets test";
        record.indexer_data = this;
        record.declare_filetype = [](const clap_preset_discovery_indexer_t* ix,
                                     const clap_preset_discovery_filetype_t* t) {
            // A std::string cannot be built from a null pointer, so a missing extension is kept as
            // an empty string.
            self(ix).extensions.push_back(t->file_extension ? t->file_extension : "");
            return true;
        };
        record.declare_location = [](const clap_preset_discovery_indexer_t* ix,
                                     const clap_preset_discovery_location_t* l) {
            self(ix).locations.push_back(
                {l->flags, l->name ? l->name : "", l->kind, l->location != nullptr, l->location ? l->location : ""});
            return true;
        };
        // Soundpacks are accepted but not recorded; no test here looks at them.
        record.declare_soundpack = [](const clap_preset_discovery_indexer_t*, const clap_preset_discovery_soundpack_t*) {
            return true;
        };
        record.get_extension = [](const clap_preset_discovery_indexer_t*, const char*) -> const void* {
            return nullptr;
        };
    }
    static Indexer& self(const clap_preset_discovery_indexer_t* ix) { return *static_cast<Indexer*>(ix->indexer_data); }
};

// What the provider reported through a metadata receiver.
struct Receiver {
    // One preset as told through the receiver. Several fields start at values that a correct
    // report would not give, so a test can tell a callback that was made from one that was left
    // out.
    struct Preset {
        std::string name;
        bool hasKey = false;
        std::string key;
        std::string description;
        std::vector<std::string> features;
        std::vector<std::string> pluginIds;
        uint32_t flags = 0xffffffff;  // none set
        // Both start at 1 and not at CLAP_TIMESTAMP_UNKNOWN, so a test that expects an unknown
        // creation time passes only if set_timestamps was really called.
        clap_timestamp created = 1, modified = 1;
    };
    struct Error {
        int32_t os;
        std::string message;
    };
    clap_preset_discovery_metadata_receiver_t record{};
    std::vector<Preset> presets;
    std::vector<Error> errors;
    // The default sets no practical limit.
    size_t acceptAtMost = SIZE_MAX;  // begin_preset answers false after this many

    Receiver() {
        using R = const clap_preset_discovery_metadata_receiver_t*;
        record.receiver_data = this;
        record.on_error = [](R r, int32_t os, const char* msg) { self(r).errors.push_back({os, msg ? msg : ""}); };
        // Opens a new entry, to which the later callbacks add through last(). The limit is checked
        // before the entry is added: with acceptAtMost = 1 the first call sees 0 presets and is
        // accepted, the second sees 1 and is refused with nothing stored.
        record.begin_preset = [](R r, const char* name, const char* key) {
            Receiver& me = self(r);
            if (me.presets.size() >= me.acceptAtMost)
                return false;
            Preset p;
            p.name = name ? name : "";
            p.hasKey = key != nullptr;
            p.key = key ? key : "";
            me.presets.push_back(p);
            return true;
        };
        // Stored as "abi:id", so one string comparison covers both halves of the identifier. The
        // tests expect "clap:" followed by the id from the plug-in's descriptor.
        record.add_plugin_id = [](R r, const clap_universal_plugin_id_t* id) {
            self(r).last().pluginIds.push_back(std::string(id->abi) + ":" + id->id);
        };
        record.set_soundpack_id = [](R, const char*) {};
        record.set_flags = [](R r, uint32_t f) { self(r).last().flags = f; };
        record.add_creator = [](R, const char*) {};
        record.set_description = [](R r, const char* d) { self(r).last().description = d; };
        record.set_timestamps = [](R r, clap_timestamp c, clap_timestamp m) {
            self(r).last().created = c;
            self(r).last().modified = m;
        };
        record.add_feature = [](R r, const char* f) { self(r).last().features.push_back(f); };
        record.add_extra_info = [](R, const char*, const char*) {};
    }
    // The preset that the current callbacks describe. It needs a begin_preset that was accepted
    // before it, since back() on an empty vector is undefined.
    Preset& last() { return presets.back(); }
    static Receiver& self(const clap_preset_discovery_metadata_receiver_t* r) {
        return *static_cast<Receiver*>(r->receiver_data);
    }
};

// Asks the module's entry as a host would. The id is a parameter so that a test can also ask under
// the compatibility id; the result is null if the entry does not know the id.
const clap_preset_discovery_factory_t* discoveryFactory(const char* id = CLAP_PRESET_DISCOVERY_FACTORY_ID) {
    return static_cast<const clap_preset_discovery_factory_t*>(module().entry->get_factory(id));
}

// A provider created and initialised the way a host does it.
struct Provider {
    // Declared as a member beside the provider because the provider is given a pointer to its
    // record; it is still alive when the destructor calls destroy.
    Indexer indexer;
    const clap_preset_discovery_provider_t* p = nullptr;
    // Takes the first descriptor, creates the provider and runs init, after which the tests read
    // the declared locations from indexer. Without a factory p stays null. If init fails the test
    // is marked failed but p stays set, so the destructor still destroys it.
    Provider() {
        const clap_preset_discovery_factory_t* f = discoveryFactory();
        if (!f)
            return;
        p = f->create(f, &indexer.record, f->get_descriptor(f, 0)->id);
        if (p && !p->init(p)) {
            ADD_FAILURE() << "provider init failed";
        }
    }
    ~Provider() {
        if (p)
            p->destroy(p);
    }
    // Passes the provider's answer through. Reports add up in the receiver over several calls, so
    // a test that wants the result of one file alone uses a new Receiver for it.
    bool metadata(uint32_t kind, const char* location, Receiver& r) {
        return p->get_metadata(p, kind, location, &r.record);
    }
};

// Parameter values different from every factory preset and from the defaults;
// the last is the dBu view of the 333 mV level.
const double kOdd[kParamCount] = {1, 1.25, 2.5, 3.75, 4.5, 6.25, 7.75, 0, 1, 1, 333, 1, -3.5, 2.5, 1, 1, 2, 1, 0, 0,
                                  -10.34292778988468};

} // namespace

// Every test has its own user data folder; the real home is never touched.
struct Presets : PluginTest {
    std::string dataHome;
    std::string userDir;
    std::string savedXdg, savedHome;
    // These tell a variable that was unset from one that was set to an empty string; TearDown has
    // to restore the two differently.
    bool hadXdg = false, hadHome = false;

    // Points both variables that can lead to the user folder into a fresh temporary directory.
    // Neither userDir nor the home folder is created here, so a test starts without a user preset
    // folder and makes one when it needs it.
    void SetUp() override {
        PluginTest::SetUp();
        // A writable array and not a pointer to a literal, because mkdtemp replaces the XXXXXX in
        // place.
        char tmpl[] = "/tmp/keel-presets-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dataHome = tmpl;
        userDir = dataHome + "/keelhorn/presets";
        if (const char* x = std::getenv("XDG_DATA_HOME"))
            hadXdg = true, savedXdg = x;
        if (const char* h = std::getenv("HOME"))
            hadHome = true, savedHome = h;
        setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        setenv("HOME", (dataHome + "/home").c_str(), 1);
    }
    // Puts the environment back first, so that a later test in the same process sees what was
    // there before, then removes the temporary tree.
    void TearDown() override {
        hadXdg ? setenv("XDG_DATA_HOME", savedXdg.c_str(), 1) : unsetenv("XDG_DATA_HOME");
        hadHome ? setenv("HOME", savedHome.c_str(), 1) : unsetenv("HOME");
        std::error_code ec;
        // A test may have taken all permissions from the folder, and then its contents could not
        // be listed for removal. The error-code form is used because the folder may not exist at
        // all, which must not throw.
        fs::permissions(userDir, fs::perms::owner_all, ec);
        fs::remove_all(dataHome, ec);
    }

    // Writes a file into the user folder and creates the folder on first use. An existing file of
    // that name is replaced.
    void write(const std::string& file, const std::string& text) {
        fs::create_directories(userDir);
        // Binary mode keeps the bytes as given. The stream is a temporary, so it is flushed and
        // closed at the end of this statement and the file is complete when the method returns.
        std::ofstream(userDir + "/" + file, std::ios::binary) << text;
    }
    // Sets the parameters as a host does, with one value event each and a flush. P_LEVEL_DBU gets
    // no event because it follows the level. In kOdd, 333 mV taken as a peak is about 235.5 mV
    // RMS, and 20·log10(235.5 / 774.6) gives the -10.34 dBu of the last entry.
    void setAll(const double* values) {
        khost::EventList ev;
        for (clap_id id = 0; id < kParamCount; ++id)
            if (id != P_LEVEL_DBU)  // the level's view, set with it
                ev.pushValue(id, values[id]);
        inst.params->flush(inst.plugin, &ev.in, nullptr);
    }
    // Compares exactly, without a tolerance: a value must come through a load or a file bit for
    // bit, and the dBu view must be worked out to the same double as in the table.
    void expectValues(const double* want, const std::string& what) {
        for (clap_id id = 0; id < kParamCount; ++id)
            EXPECT_EQ(value(id), want[id]) << what << ", parameter " << id;
    }
    const clap_plugin_preset_load_t* presetLoad(const char* id = CLAP_EXT_PRESET_LOAD) {
        return static_cast<const clap_plugin_preset_load_t*>(inst.plugin->get_extension(inst.plugin, id));
    }
    // A factory preset is named by its key alone; the location is null because the presets are in
    // the module itself.
    bool loadFactory(const char* key) {
        return presetLoad()->from_location(inst.plugin, CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, key);
    }
    // A preset file is named by its path alone; the key is null because a file holds one preset.
    bool loadFile(const std::string& path) {
        return presetLoad()->from_location(inst.plugin, CLAP_PRESET_DISCOVERY_LOCATION_FILE, path.c_str(), nullptr);
    }
};

// Hosts may know the discovery factory by its final or its compatibility id, and both must lead to
// the same object. The plug-in factory is served by the same entry and must stay distinct from it.
TEST_F(Presets, EntryHandsOutTheDiscoveryFactoryUnderBothIds) {
    const clap_preset_discovery_factory_t* f = discoveryFactory();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(discoveryFactory(CLAP_PRESET_DISCOVERY_FACTORY_ID_COMPAT), f);
    EXPECT_NE(module().entry->get_factory(CLAP_PLUGIN_FACTORY_ID), static_cast<const void*>(f));
    ASSERT_EQ(f->count(f), 1u);
    const clap_preset_discovery_provider_descriptor_t* d = f->get_descriptor(f, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(clap_version_is_compatible(d->clap_version));
    EXPECT_STRNE(d->id, "");
    EXPECT_STRNE(d->name, "");
    // One past the last valid index: the count is 1, so index 0 is the single descriptor.
    EXPECT_EQ(f->get_descriptor(f, 1), nullptr);
    Indexer ix;
    // Each of these calls spoils one argument and keeps the other good, so a null answer can be
    // put down to the argument under test.
    EXPECT_EQ(f->create(f, &ix.record, "no.such.provider"), nullptr);
    EXPECT_EQ(f->create(f, &ix.record, nullptr), nullptr);
    EXPECT_EQ(f->create(f, nullptr, d->id), nullptr);

    // The extension has two ids as well, and both must give the same record.
    EXPECT_EQ(presetLoad(CLAP_EXT_PRESET_LOAD_COMPAT), presetLoad());
    EXPECT_NE(presetLoad(), nullptr);
}

// Each block makes a new Provider after changing the folders or the environment, because the
// declarations are made while a provider is set up.
TEST_F(Presets, LocationsAreTheModuleAndAnExistingUserFolder) {
    {
        Provider pv;  // no user folder yet
        ASSERT_NE(pv.p, nullptr);
        EXPECT_EQ(pv.indexer.extensions, std::vector<std::string>{kPresetExtension});
        ASSERT_EQ(pv.indexer.locations.size(), 1u);
        EXPECT_EQ(pv.indexer.locations[0].kind, uint32_t(CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN));
        // A location of the PLUGIN kind has no path; hasPath shows that the pointer was null and
        // not an empty string.
        EXPECT_FALSE(pv.indexer.locations[0].hasPath);
        EXPECT_EQ(pv.indexer.locations[0].flags, uint32_t(CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT));
    }
    fs::create_directories(userDir);
    {
        Provider pv;
        ASSERT_EQ(pv.indexer.locations.size(), 2u);
        const Indexer::Location& u = pv.indexer.locations[1];
        EXPECT_EQ(u.kind, uint32_t(CLAP_PRESET_DISCOVERY_LOCATION_FILE));
        EXPECT_EQ(u.path, userDir);
        EXPECT_EQ(u.flags, uint32_t(CLAP_PRESET_DISCOVERY_IS_USER_CONTENT));
    }
    // A relative XDG_DATA_HOME is ignored for the folder under HOME.
    const std::string homeDir = dataHome + "/home/.local/share/keelhorn/presets";
    // SetUp made HOME point at dataHome/home, so this is where the fallback leads. The first user
    // folder still exists, and the path check below shows that it is no longer the one declared.
    fs::create_directories(homeDir);
    setenv("XDG_DATA_HOME", "relative/data", 1);
    {
        Provider pv;
        ASSERT_EQ(pv.indexer.locations.size(), 2u);
        EXPECT_EQ(pv.indexer.locations[1].path, homeDir);
    }
    // Neither gives a folder: the factory set alone.
    unsetenv("XDG_DATA_HOME");
    // With HOME gone as well there is nothing to build a path from. TearDown restores both
    // variables.
    unsetenv("HOME");
    {
        Provider pv;
        EXPECT_EQ(pv.indexer.locations.size(), 1u);
    }
}

// Reads the whole factory set through one metadata call, checks each preset by itself and against
// the ones before it, and then tries a receiver that stops early and locations that must be
// refused.
TEST_F(Presets, FactorySetMetadata) {
    Provider pv;
    Receiver r;
    ASSERT_TRUE(pv.metadata(CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, r));
    EXPECT_TRUE(r.errors.empty());
    ASSERT_GE(r.presets.size(), 8u);
    ASSERT_LE(r.presets.size(), 12u);
    const std::string pluginId = std::string("clap:") + inst.plugin->desc->id;
    // Gathered over all presets: no single preset needs all five features, but the set must offer
    // each of them somewhere.
    bool clean = false, drive = false, speakerOff = false, fullSupply = false, tap = false;
    for (size_t k = 0; k < r.presets.size(); ++k) {
        const Receiver::Preset& p = r.presets[k];
        SCOPED_TRACE(p.name);
        EXPECT_FALSE(p.name.empty());
        EXPECT_TRUE(p.hasKey);
        EXPECT_FALSE(p.description.empty());
        EXPECT_EQ(p.pluginIds, std::vector<std::string>{pluginId});
        EXPECT_FALSE(p.features.empty());
        // Comparing with the earlier presets alone covers each pair once, so names and keys are
        // unique over the set.
        for (size_t j = 0; j < k; ++j) {
            EXPECT_NE(p.name, r.presets[j].name);
            EXPECT_NE(p.key, r.presets[j].key);
        }
        for (const std::string& f : p.features) {
            clean = clean || f == "clean";
            drive = drive || f == "drive";
            speakerOff = speakerOff || f == "speaker-off";
            fullSupply = fullSupply || f == "supply-full";
            tap = tap || f == "preamp-tap";
        }
    }
    EXPECT_TRUE(clean && drive && speakerOff && fullSupply && tap);

    // A receiver that stops taking presets hears of no more.
    Receiver one;
    // The second begin_preset is answered with false. The provider must stop there and still
    // return true, since a host that has enough is no failure.
    one.acceptAtMost = 1;
    EXPECT_TRUE(pv.metadata(CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, one));
    EXPECT_EQ(one.presets.size(), 1u);

    // Locations the provider never declared.
    Receiver bad;
    // An unknown kind and a FILE location without a path each return false and report one error.
    // Both use the same receiver, which therefore ends with two errors.
    EXPECT_FALSE(pv.metadata(7, "x", bad));
    EXPECT_FALSE(pv.metadata(CLAP_PRESET_DISCOVERY_LOCATION_FILE, nullptr, bad));
    EXPECT_EQ(bad.errors.size(), 2u);
    EXPECT_TRUE(bad.presets.empty());
}

// Ties three views of a preset together: what discovery reports, the built-in table, and the
// values the plug-in holds after loading by the reported key.
TEST_F(Presets, EachFactoryPresetLoadsExactlyItsValues) {
    Provider pv;
    Receiver r;
    ASSERT_TRUE(pv.metadata(CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, r));
    ASSERT_EQ(r.presets.size(), size_t(kFactoryPresetCount));
    for (const Receiver::Preset& p : r.presets) {
        const FactoryPreset* fp = findFactoryPreset(p.key.c_str());
        ASSERT_NE(fp, nullptr) << p.key;
        EXPECT_EQ(p.name, fp->name);
        // Starts each round from values that no factory preset has. A parameter the loader skipped
        // then keeps its kOdd value and shows up, instead of passing with a value left by the
        // preset before.
        setAll(kOdd);
        ASSERT_TRUE(loadFactory(p.key.c_str())) << p.key;
        expectValues(fp->values, p.key);
    }
    // Every factory value is one the parameter can hold, so loading kept it as written.
    for (int k = 0; k < kFactoryPresetCount; ++k)
        for (int id = 0; id < kParamCount; ++id) {
            EXPECT_GE(FACTORY_PRESETS[k].values[id], PD[id].min) << FACTORY_PRESETS[k].key << " " << id;
            EXPECT_LE(FACTORY_PRESETS[k].values[id], PD[id].max) << FACTORY_PRESETS[k].key << " " << id;
        }
}

// Fills the folder with good files, damaged ones and things that are no regular files, then reads
// it twice: file by file as a crawling host does, and once by handing over the folder. Both ways
// must agree on what is a preset and what is an error, except for hidden files.
TEST_F(Presets, CrawlOfTheUserFolder) {
    write("good.kpreset", "name=Sunday Gig\ndescription=warm, a little dirt\ntags=clean, dark\n" + stateLines(kOdd));
    write("unnamed.kpreset", "1=7\n2=3\n");
    write("damaged.kpreset", "name=Broken\n1=7\nthis is not a preset\n");
    write("empty.kpreset", "");
    // 10 + 70000 + 4 = 70014 bytes. The parameter line comes after the padding, but the file is
    // expected to be reported as bad and not read in part.
    write("huge.kpreset", "name=Huge\n" + std::string(70000, '\n') + "1=7\n");
    // The length of 7 is needed: without it the string would end at the NUL byte and the file
    // would hold a plain "1=7", which is a good preset.
    write("binary.kpreset", std::string("1=7\n\0\x01\x02", 7));
    write("ignored.txt", "1=7\n");
    // The host loop below does not skip hidden files, so this one counts as good there. Given the
    // folder itself, the provider leaves it out.
    write(".hidden.kpreset", "1=7\n");
    // A folder with the preset extension. The loop below passes over it as a directory, and the
    // provider must do so too without reporting an error.
    fs::create_directories(userDir + "/folder.kpreset");
    // The link exists but its target does not, so the name is listed while opening it fails with
    // ENOENT.
    fs::create_symlink(userDir + "/nowhere", userDir + "/dangling.kpreset");
    // An ordinary blocking open of a FIFO waits for a writer, and there is none here. The provider
    // has to report the file without getting stuck on it.
    ASSERT_EQ(mkfifo((userDir + "/fifo.kpreset").c_str(), 0644), 0);
    // Root can read a file whatever its mode, so this case and its expected error are left out
    // when the test runs as root.
    const bool root = geteuid() == 0;
    if (!root) {
        write("unreadable.kpreset", "1=7\n");
        ASSERT_EQ(chmod((userDir + "/unreadable.kpreset").c_str(), 0), 0);
    }

    Provider pv;
    ASSERT_EQ(pv.indexer.locations.size(), 2u);
    // As a host crawls a FILE location: every file with the declared extension.
    std::vector<std::string> good, bad;
    // The order of a directory iterator is unspecified, which is why the collected names are
    // sorted before they are compared.
    for (const auto& e : fs::directory_iterator(userDir)) {
        const std::string path = e.path().string();
        if (e.is_directory() || e.path().extension() != std::string(".") + kPresetExtension)
            continue;
        Receiver r;
        // Every call succeeds, so that a host that ends its crawl at the
        // first failed one still lists the rest; a bad file is reported.
        EXPECT_TRUE(pv.metadata(CLAP_PRESET_DISCOVERY_LOCATION_FILE, path.c_str(), r)) << path;
        const std::string file = e.path().filename().string();
        // A file gives either one preset and no error or one error and no preset; a mixture fails
        // the test.
        if (!r.presets.empty()) {
            EXPECT_EQ(r.presets.size(), 1u) << file;
            EXPECT_TRUE(r.errors.empty()) << file;
            good.push_back(file);
        } else {
            ASSERT_EQ(r.errors.size(), 1u) << file;
            // The message has to name the file, as a user with many presets could not tell
            // otherwise which one is damaged.
            EXPECT_NE(r.errors[0].message.find(file), std::string::npos) << r.errors[0].message;
            bad.push_back(file);
        }
        if (file == "good.kpreset") {
            // at() throws when the list is empty, which fails the test cleanly where operator[]
            // would be undefined.
            const Receiver::Preset& p = r.presets.at(0);
            EXPECT_EQ(p.name, "Sunday Gig");
            EXPECT_FALSE(p.hasKey);
            EXPECT_EQ(p.description, "warm, a little dirt");
            EXPECT_EQ(p.features, (std::vector<std::string>{"clean", "dark"}));
            EXPECT_EQ(p.flags, uint32_t(CLAP_PRESET_DISCOVERY_IS_USER_CONTENT));
            EXPECT_EQ(p.created, CLAP_TIMESTAMP_UNKNOWN);
            // The file was written moments ago, so its time in Unix seconds lies far above this
            // bound, while the receiver's initial 1 would not.
            EXPECT_GT(p.modified, clap_timestamp(1500000000));
            EXPECT_EQ(p.pluginIds, std::vector<std::string>{std::string("clap:") + inst.plugin->desc->id});
        }
        if (file == "unnamed.kpreset") {
            // The file has no name line, so its name without the extension is used.
            EXPECT_EQ(r.presets.at(0).name, "unnamed");
        } else if (file == "dangling.kpreset") {
            EXPECT_EQ(r.errors.at(0).os, ENOENT);
        } else if (file == "unreadable.kpreset") {
            EXPECT_EQ(r.errors.at(0).os, EACCES);
        }
    }
    std::sort(good.begin(), good.end());
    std::sort(bad.begin(), bad.end());
    EXPECT_EQ(good, (std::vector<std::string>{".hidden.kpreset", "good.kpreset", "unnamed.kpreset"}));
    std::vector<std::string> wantBad = {"binary.kpreset", "damaged.kpreset", "dangling.kpreset", "empty.kpreset",
                                        "fifo.kpreset", "huge.kpreset"};
    if (!root)
        wantBad.push_back("unreadable.kpreset");
    std::sort(wantBad.begin(), wantBad.end());
    EXPECT_EQ(bad, wantBad);

    // A host that hands over the folder itself: the good ones (hidden files
    // and folders skipped), each bad preset file reported.
    Receiver all;
    // The names are compared unsorted, so the provider must deliver them in the order of their
    // file names: good.kpreset before unnamed.kpreset. The error count must equal that of the
    // file-by-file crawl, six as root and seven otherwise.
    EXPECT_TRUE(pv.metadata(CLAP_PRESET_DISCOVERY_LOCATION_FILE, userDir.c_str(), all));
    std::vector<std::string> names;
    for (const auto& p : all.presets)
        names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Sunday Gig", "unnamed"}));
    EXPECT_EQ(all.errors.size(), wantBad.size());
}

// A strict host: it crawls every declared location (a folder file by file)
// and gives up the whole crawl at the first call that fails. One damaged
// file among the user's must leave every good preset, factory ones included.
TEST_F(Presets, StrictHostCrawlSurvivesADamagedFile) {
    write("good.kpreset", "name=Good One\n1=7\n");
    write("damaged.kpreset", "name=Broken\n1=7\nthis is not a preset\n");
    // Well formed, but with a format number this version does not read. It counts as an error just
    // like the damaged file.
    write("newer.kpreset", "format=3\nname=From Later\n1=7\n");
    write("other.kpreset", "name=Other\n2=3\n");
    Provider pv;
    ASSERT_EQ(pv.indexer.locations.size(), 2u);
    std::vector<std::string> names;
    size_t errors = 0;
    bool failed = false;
    for (const Indexer::Location& l : pv.indexer.locations) {
        std::vector<std::string> where;
        // The module's own location is put in as one empty string, which becomes a null path in
        // the call below. Both kinds of location can then share one loop.
        if (l.kind == CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN) {
            where.push_back("");
        } else {
            for (const auto& e : fs::directory_iterator(l.path))
                where.push_back(e.path().string());
            // Sorted so that the bad files are met in the same order in each run.
            std::sort(where.begin(), where.end());
        }
        for (const std::string& w : where) {
            Receiver r;
            if (!pv.metadata(l.kind, w.empty() ? nullptr : w.c_str(), r)) {
                failed = true;
                break;
            }
            // An error reported to the receiver is counted but does not end the crawl; a call that
            // returns false does.
            errors += r.errors.size();
            for (const auto& p : r.presets)
                names.push_back(p.name);
        }
        if (failed)
            break;
    }
    EXPECT_FALSE(failed);
    EXPECT_EQ(errors, 2u);
    // The two added are the good user files. The two bad ones give no name, and make up the two
    // errors counted above.
    EXPECT_EQ(names.size(), size_t(kFactoryPresetCount) + 2);
    EXPECT_NE(std::find(names.begin(), names.end(), "Good One"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Other"), names.end());
}

// A folder that cannot be listed makes the call itself fail, unlike a bad file inside a readable
// folder, for which the call succeeds and the error goes to the receiver.
TEST_F(Presets, UnreadableFolderIsReported) {
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop root";
    write("good.kpreset", "1=7\n");
    // Mode 0 takes away listing and entering. TearDown gives the owner the rights back before it
    // removes the tree.
    ASSERT_EQ(chmod(userDir.c_str(), 0), 0);
    Provider pv;
    Receiver r;
    EXPECT_FALSE(pv.metadata(CLAP_PRESET_DISCOVERY_LOCATION_FILE, userDir.c_str(), r));
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].os, EACCES);
}

// Saves a preset, loads it through the plug-in, reads it through the provider and saves over it,
// so that writer, loader and discovery are shown to agree on one file.
TEST_F(Presets, UserPresetRoundTrip) {
    PresetError err;
    const std::string path = savePresetFile(userDir, "Night Set", "for the late slot", kOdd, err);
    ASSERT_EQ(path, userDir + "/Night Set.kpreset") << err.message;
    // Nothing but the preset itself is left in the folder.
    size_t files = 0;
    // A temporary file left over from writing would raise this count to 2.
    for (const auto& e : fs::directory_iterator(userDir))
        files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);

    // Moves the parameters away from kOdd first, so the comparison after it can succeed only with
    // values that came from the file.
    ASSERT_TRUE(loadFactory("clean-di"));
    ASSERT_TRUE(loadFile(path));
    expectValues(kOdd, "user preset");

    Provider pv;
    Receiver r;
    ASSERT_TRUE(pv.metadata(CLAP_PRESET_DISCOVERY_LOCATION_FILE, path.c_str(), r));
    ASSERT_EQ(r.presets.size(), 1u);
    EXPECT_EQ(r.presets[0].name, "Night Set");
    EXPECT_EQ(r.presets[0].description, "for the late slot");

    // Saving again under the same name replaces the file.
    double other[kParamCount];
    std::copy(kOdd, kOdd + kParamCount, other);
    // One changed value is enough to tell the new contents from the old at the same path.
    other[P_VOL1] = 9;
    ASSERT_EQ(savePresetFile(userDir, "Night Set", "", other, err), path);
    ASSERT_TRUE(loadFile(path));
    EXPECT_EQ(value(P_VOL1), 9);
}

// Tries names that look like paths, hidden files or control characters. The file name must come
// out without a slash or a leading dot, and the saved file must lie directly in the user folder.
TEST_F(Presets, NamesNeverLeaveTheFolder) {
    for (const char* name : {"../../escape", "/etc/passwd", "..", ".hidden", "a/b\\c", "\n\t", "tab\there"}) {
        SCOPED_TRACE(name);
        const std::string file = presetFileName(name);
        EXPECT_EQ(file.find('/'), std::string::npos);
        EXPECT_NE(file[0], '.');
        PresetError err;
        const std::string path = savePresetFile(userDir, name, "", kOdd, err);
        // An empty path means that saving was refused, which is allowed in this loop; the cases
        // that must be refused are checked at the end of the test.
        if (path.empty())
            continue;  // a name of nothing but blanks is refused
        EXPECT_EQ(fs::path(path).parent_path().string(), userDir);
        PresetFile f;
        ASSERT_TRUE(readPresetFile(path, f, err)) << err.message;
        // The name is kept as data, its control bytes blanked.
        EXPECT_EQ(f.name.find('\n'), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(dataHome + "/keelhorn/escape.kpreset"));

    // Names that make the same file name do not overwrite each other; the
    // same name again replaces its own file.
    PresetError e;
    // Both ':' and '?' become '_', so "a:b" and "a?b" want the same file a_b.kpreset. The second
    // one gets " 2" added.
    const std::string a = savePresetFile(userDir, "a:b", "", kOdd, e);
    const std::string b = savePresetFile(userDir, "a?b", "", kOdd, e);
    EXPECT_EQ(a, userDir + "/a_b.kpreset");
    EXPECT_EQ(b, userDir + "/a_b 2.kpreset");
    // The file is found again by the name stored in it: "a?b" goes back to "a_b 2", neither over
    // "a:b" nor into a third file.
    EXPECT_EQ(savePresetFile(userDir, "a?b", "", kOdd, e), b);
    PresetFile fa, fb;
    ASSERT_TRUE(readPresetFile(a, fa, e));
    ASSERT_TRUE(readPresetFile(b, fb, e));
    EXPECT_EQ(fa.name, "a:b");
    EXPECT_EQ(fb.name, "a?b");
    PresetError err;
    EXPECT_EQ(savePresetFile(userDir, " \t", "", kOdd, err), "");
    // A relative folder is refused, since where it leads would depend on the process's current
    // directory.
    EXPECT_EQ(savePresetFile("relative/dir", "x", "", kOdd, err), "");
}

// What a name becomes as a file name, and that it loads back by that name:
// UTF-8 stays, unsafe bytes become "_", and two names never share a file.
TEST_F(Presets, NamesKeepTheirCharactersInFileNames) {
    // Both strings are 200 bytes long, the most that a name may have. The second gets there with
    // 100 characters, which shows that the limit counts bytes.
    const std::string a200(200, 'a'), umlauts = [] {
        std::string u;
        for (int k = 0; k < 100; ++k)
            u += "\xc3\xa4";  // 200 bytes of a two-byte character
        return u;
    }();
    // Bytes that form no valid UTF-8, such as a lone 0xff or a sequence cut after its first byte,
    // become "_" one by one, while complete characters stay. The second and third names would both
    // end up as "__ra" if all bytes outside ASCII were replaced.
    const struct {
        std::string name;
        std::string file;  // without the extension
    } cases[] = {
        {"B\xc3\xa4se Night", "B\xc3\xa4se Night"},
        {"\xc3\x84ra", "\xc3\x84ra"},
        {"\xc3\x96ra", "\xc3\x96ra"},
        {"\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xb8", "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xb8"},
        {"bad \xff byte", "bad _ byte"},
        {"cut \xc3", "cut _"},
        {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
        {a200, a200},
        {umlauts, umlauts},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(presetFileName(c.name), c.file + "." + kPresetExtension);
        PresetError err;
        const std::string path = savePresetFile(userDir, c.name, "", kOdd, err);
        // The exact path also shows that no number was added, so none of these names ran into the
        // file of an earlier case.
        ASSERT_EQ(path, userDir + "/" + c.file + "." + kPresetExtension) << err.message;
        PresetFile f;
        ASSERT_TRUE(readPresetFile(path, f, err)) << err.message;
        // What was replaced in the file name is still there in the stored name, which comes back
        // byte for byte.
        EXPECT_EQ(f.name, c.name);
    }
}

// Names a user preset cannot have, each refused with its reason and nothing written.
TEST_F(Presets, RefusedNamesSayWhy) {
    // The second case is 99 + 2·3 + 96 = 201 bytes but only 197 characters, so it is refused by
    // its bytes. The "full DRIVE" case shows that factory names are compared without regard to
    // case.
    const struct {
        std::string name;
        const char* reason;
    } cases[] = {
        {std::string(201, 'a'), "the name is 201 bytes long; a preset name has at most 200"},
        {std::string(99, 'a') + "\xe2\x82\xac\xe2\x82\xac" + std::string(96, 'a'),
         "the name is 201 bytes long"},
        {FACTORY_PRESETS[0].name, "is the name of a factory preset"},
        {"full DRIVE", "'full DRIVE' is the name of a factory preset"},
        {"  ", "a preset needs a name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PresetError err;
        EXPECT_EQ(savePresetFile(userDir, c.name, "", kOdd, err), "");
        EXPECT_NE(err.message.find(c.reason), std::string::npos) << err.message;
    }
    // The folder may be missing or may exist empty; either way no refused name left a file behind.
    EXPECT_FALSE(fs::exists(userDir) && !fs::is_empty(userDir));
    // A file of a name that long is refused too, not cut.
    write("long.kpreset", "name=" + std::string(201, 'b') + "\n1=7\n");
    PresetFile f;
    PresetError err;
    EXPECT_FALSE(readPresetFile(userDir + "/long.kpreset", f, err));
    EXPECT_NE(err.message.find("201 bytes long"), std::string::npos) << err.message;
}

// Saving a name replaces the preset that has it, whatever file holds it
// (renamed by hand, or saved under an older file-name rule), and nothing else.
TEST_F(Presets, SavingReplacesThePresetUnderAnyFileName) {
    // This file name cannot be derived from the name inside, so the preset can be found only by
    // reading the files.
    write("renamed by hand.kpreset", "name=Night Set\n1=2\n");
    write("B__se.kpreset", "name=B\xc3\xa4se\n1=2\n");
    write("other.kpreset", "name=Other\n1=2\n");
    for (const char* name : {"Night Set", "B\xc3\xa4se"}) {
        SCOPED_TRACE(name);
        double values[kParamCount];
        std::copy(kOdd, kOdd + kParamCount, values);
        // The files hold 2 for this parameter, so a 9 after loading proves that the new contents
        // were written.
        values[P_VOL1] = 9;
        PresetError err;
        const std::string path = savePresetFile(userDir, name, "", values, err);
        ASSERT_FALSE(path.empty()) << err.message;
        ASSERT_TRUE(loadFile(path));
        EXPECT_EQ(value(P_VOL1), 9);
    }
    // The old files are overwritten where they are and keep their names. Together with the list of
    // names below, this shows that no second file was made for either preset.
    EXPECT_TRUE(fs::exists(userDir + "/renamed by hand.kpreset"));
    EXPECT_TRUE(fs::exists(userDir + "/B__se.kpreset"));
    // One file per name, the other preset untouched.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(userDir)) {
        PresetFile f;
        PresetError err;
        ASSERT_TRUE(readPresetFile(e.path().string(), f, err)) << err.message;
        names.push_back(f.name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"B\xc3\xa4se", "Night Set", "Other"}));
    ASSERT_TRUE(loadFile(userDir + "/other.kpreset"));
    EXPECT_EQ(value(P_VOL1), 2);
}

// A preset a newer version wrote is refused with a message that says so.
TEST_F(Presets, NewerVersionsPresetSaysSo) {
    // Parameter 21 is one this version lacks, and so is 1234; both are taken as signs of a newer
    // version. 999 is accepted, being the line a saved state uses for its input peak. Line numbers
    // in messages start at 1 and count the name and format lines.
    const struct {
        const char* text;
        bool loads;
        const char* message;
    } cases[] = {
        {"format=2\nname=Later\n1=7\n", false, "from a newer version of the plug-in; this version reads format 1"},
        {"name=Later\n1=7\n21=0.5\n", false, "line 3 sets parameter 21, which this version does not have"},
        {"name=Later\n1=7\n1234=0.5\n", false, "from a newer version"},
        {"format=1\nname=Now\n1=7\n", true, ""},
        {"format=x\n1=7\n", false, "line 1 gives no preset format"},
        {"name=Now\n1=7\n999=0.5\n", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        PresetFile f;
        PresetError err;
        // Parses text directly, without a file, so the message is tested apart from any file name
        // put before it.
        EXPECT_EQ(parsePresetText(c.text, f, err), c.loads);
        if (!c.loads) {
            EXPECT_NE(err.message.find(c.message), std::string::npos) << err.message;
        }
    }
}

// A hand-written preset that sets some parameters leaves the rest at their
// defaults; a saved state with the same lines keeps the fill-ins of states
// from before those parameters existed.
TEST_F(Presets, APartialPresetTakesTheDefaults) {
    // Values different from the defaults, so a parameter that the partial preset failed to reset
    // would keep its kOdd value.
    setAll(kOdd);
    write("partial.kpreset", "name=Partial\n1=7\n12=-3\n");
    // Two of the parameters come from the file, P_VOL1 as 7 and number 12 as -3; the rest must be
    // at their defaults.
    ASSERT_TRUE(loadFile(userDir + "/partial.kpreset"));
    for (clap_id id = 0; id < kParamCount; ++id)
        EXPECT_EQ(value(id), id == P_VOL1 ? 7 : id == 12 ? -3 : PD[id].def) << PD[id].name;

    setAll(kOdd);
    // The same two lines, now loaded as a state. Supply, input reference and mismatch get the
    // fill-ins checked below, so the two loaders must not share one rule for missing lines.
    ASSERT_TRUE(khost::loadState(inst, "1=7\n12=-3\n"));
    EXPECT_EQ(value(P_SUPPLY), 1) << "an old state plays the full supply it had";
    EXPECT_EQ(value(P_INREF), 1);
    EXPECT_EQ(value(P_MISMATCH), 0);
    EXPECT_EQ(value(P_VOL1), 7);
}

namespace {

// A host that offers the preset-load extension and records what it hears.
struct LoadHost {
    // One message from the plug-in. Both callbacks write into the same list, so its order is the
    // order of the calls, and error tells on_error from loaded.
    struct Heard {
        bool error;
        uint32_t kind;
        std::string location, key;
        int32_t os;
        std::string message;
    };
    clap_host_t host{};
    clap_host_preset_load_t presetLoad{};
    std::vector<Heard> heard;
    int rescans = 0;
    clap_host_params_t params{};

    // Builds a host record whose callbacks find this object through host_data. The plug-in is
    // given pointers into the object, so it has to be destroyed before the LoadHost goes out of
    // scope; the tests call destroy themselves at their end.
    LoadHost() {
        host.clap_version = CLAP_VERSION_INIT;
        host.host_data = this;
        host.name = "preset host";
        host.vendor = host.url = host.version = "";
        // Offers two extensions and answers null for any other id. The records returned are
        // members, so the pointers stay valid as long as the object.
        host.get_extension = [](const clap_host_t* h, const char* id) -> const void* {
            LoadHost& me = self(h);
            if (!std::strcmp(id, CLAP_EXT_PRESET_LOAD))
                return &me.presetLoad;
            if (!std::strcmp(id, CLAP_EXT_PARAMS))
                return &me.params;
            return nullptr;
        };
        // The three requests have the same type and are dropped: this host runs no loop that could
        // serve them.
        host.request_restart = host.request_process = host.request_callback = [](const clap_host_t*) {};
        presetLoad.on_error = [](const clap_host_t* h, uint32_t kind, const char* loc, const char* key, int32_t os,
                                 const char* msg) {
            self(h).heard.push_back({true, kind, loc ? loc : "", key ? key : "", os, msg ? msg : ""});
        };
        presetLoad.loaded = [](const clap_host_t* h, uint32_t kind, const char* loc, const char* key) {
            self(h).heard.push_back({false, kind, loc ? loc : "", key ? key : "", 0, ""});
        };
        // Counts a rescan only if it covers parameter values, since that is what a preset load
        // changes.
        params.rescan = [](const clap_host_t* h, clap_param_rescan_flags f) {
            self(h).rescans += (f & CLAP_PARAM_RESCAN_VALUES) ? 1 : 0;
        };
        params.clear = [](const clap_host_t*, clap_id, clap_param_clear_flags) {};
        params.request_flush = [](const clap_host_t*) {};
    }
    static LoadHost& self(const clap_host_t* h) { return *static_cast<LoadHost*>(h->host_data); }

    // The built module's plug-in, created and initialised for this host.
    const clap_plugin_t* plugin() {
        const clap_plugin_factory_t* f = module().factory;
        const clap_plugin_t* p = f->create_plugin(f, &host, f->get_plugin_descriptor(f, 0)->id);
        // An instance whose init failed is destroyed at once, and the caller gets null.
        if (p && !p->init(p)) {
            p->destroy(p);
            return nullptr;
        }
        return p;
    }
};

} // namespace

// Loads one preset that works, then runs through loads that must fail, each with exactly one error
// to the host and no value moved, and ends with a good file to show that the loader still works.
TEST_F(Presets, LoadTellsTheHostAndFailuresChangeNothing) {
    LoadHost h;
    const clap_plugin_t* p = h.plugin();
    ASSERT_NE(p, nullptr);
    auto* load = static_cast<const clap_plugin_preset_load_t*>(p->get_extension(p, CLAP_EXT_PRESET_LOAD));
    auto* params = static_cast<const clap_plugin_params_t*>(p->get_extension(p, CLAP_EXT_PARAMS));
    // Reads through the params extension, so what is compared is what the host would see.
    auto values = [&] {
        std::vector<double> v(kParamCount);
        for (clap_id id = 0; id < kParamCount; ++id)
            params->get_value(p, id, &v[id]);
        return v;
    };

    ASSERT_TRUE(load->from_location(p, CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, "full-drive"));
    ASSERT_EQ(h.heard.size(), 1u);
    EXPECT_FALSE(h.heard[0].error);
    EXPECT_EQ(h.heard[0].key, "full-drive");
    EXPECT_EQ(h.rescans, 1);
    const std::vector<double> before = values();

    write("good.kpreset", "name=Good\n" + stateLines(kOdd));
    // The second line is good and the third is bad. A loader that applied lines as it read them
    // would already have changed parameter 1 when it failed.
    write("damaged.kpreset", "name=Bad\n1=7\n2=oops\n");
    write("empty.kpreset", "");
    // 4 + 65536 = 65540 bytes. The good line at the start must not be used on its own.
    write("huge.kpreset", "1=7\n" + std::string(65536, '\n'));
    write("nothing.kpreset", "name=Only a name\n");
    struct Case {
        uint32_t kind;
        std::string location;
        const char* key;
        int32_t os;
    };
    // The system error is set only where the system refused something, as with the missing file. A
    // file that could be read but not used, or an unknown key, gives 0.
    const Case failing[] = {
        {CLAP_PRESET_DISCOVERY_LOCATION_FILE, userDir + "/missing.kpreset", nullptr, ENOENT},
        {CLAP_PRESET_DISCOVERY_LOCATION_FILE, userDir + "/damaged.kpreset", nullptr, 0},
        {CLAP_PRESET_DISCOVERY_LOCATION_FILE, userDir + "/empty.kpreset", nullptr, 0},
        {CLAP_PRESET_DISCOVERY_LOCATION_FILE, userDir + "/huge.kpreset", nullptr, 0},
        {CLAP_PRESET_DISCOVERY_LOCATION_FILE, userDir + "/nothing.kpreset", nullptr, 0},
        {CLAP_PRESET_DISCOVERY_LOCATION_FILE, userDir, nullptr, 0},
        {CLAP_PRESET_DISCOVERY_LOCATION_FILE, "", nullptr, 0},
        {CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, "", "no-such-preset", 0},
        {CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, "", nullptr, 0},
        {5, "", "clean-di", 0},
    };
    for (const Case& c : failing) {
        SCOPED_TRACE(c.location + " " + (c.key ? c.key : "(null)"));
        // Cleared in each round, so the count of one below belongs to this load alone.
        h.heard.clear();
        // A PLUGIN location takes a null path. The empty FILE path stays an empty string, which is
        // a case of its own.
        const char* loc = c.kind == CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN ? nullptr : c.location.c_str();
        EXPECT_FALSE(load->from_location(p, c.kind, loc, c.key));
        ASSERT_EQ(h.heard.size(), 1u);
        EXPECT_TRUE(h.heard[0].error);
        EXPECT_EQ(h.heard[0].os, c.os);
        EXPECT_FALSE(h.heard[0].message.empty());
        EXPECT_EQ(values(), before);
    }
    // Still the one rescan of the first load: a failed load must not make the host read the values
    // again.
    EXPECT_EQ(h.rescans, 1);

    h.heard.clear();
    const std::string good = userDir + "/good.kpreset";
    ASSERT_TRUE(load->from_location(p, CLAP_PRESET_DISCOVERY_LOCATION_FILE, good.c_str(), nullptr));
    ASSERT_EQ(h.heard.size(), 1u);
    EXPECT_FALSE(h.heard[0].error);
    EXPECT_EQ(h.heard[0].location, good);
    EXPECT_EQ(values(), std::vector<double>(kOdd, kOdd + kParamCount));
    p->destroy(p);
}

// The input peak is part of a saved state but not of a preset. It is set here through a state,
// must survive preset loads, and is then read back from a newly saved state.
TEST_F(Presets, LoadKeepsTheInputPeakAndAStateStillRestoresIt) {
    ASSERT_TRUE(khost::loadState(inst, "1=5\n999=0.25\n"));
    ASSERT_TRUE(loadFactory("bright-pick"));
    std::string saved;
    ASSERT_TRUE(khost::saveState(inst, saved));
    // The line breaks on both sides make this match a whole line, not part of a longer number.
    EXPECT_NE(saved.find("\n999=0.25\n"), std::string::npos) << saved;
    // A saved state copied into the folder is a preset; its peak line is not taken.
    write("state.kpreset", "1=2\n999=0.75\n");
    ASSERT_TRUE(loadFile(userDir + "/state.kpreset"));
    ASSERT_TRUE(khost::saveState(inst, saved));
    EXPECT_NE(saved.find("\n999=0.25\n"), std::string::npos) << saved;
    // Shows that the file was really loaded, so the peak stayed for the right reason and not
    // because the load did nothing.
    EXPECT_EQ(value(P_VOL1), 2);
    // So is a whole state as this version saves it, with its framing lines.
    ASSERT_TRUE(khost::loadState(inst, "1=7\n"));
    std::string whole;
    ASSERT_TRUE(khost::saveState(inst, whole));
    // Moves the value to 5 after the state with 7 was saved, so a 7 at the end can come only from
    // the file.
    ASSERT_TRUE(khost::loadState(inst, "1=5\n"));
    write("whole.kpreset", whole);
    ASSERT_TRUE(loadFile(userDir + "/whole.kpreset"));
    EXPECT_EQ(value(P_VOL1), 7);
}

// Loads every factory preset three times while another thread runs the audio. The output must stay
// finite and the last preset loaded must be the one in force.
TEST_F(Presets, LoadsWhileTheAudioThreadPlays) {
    ASSERT_TRUE(inst.plugin->activate(inst.plugin, AudioThread::kRate, 1, AudioThread::kFrames));
    ASSERT_TRUE(inst.plugin->start_processing(inst.plugin));
    {
        // Lives in its own block, so the audio thread is gone before stop_processing and
        // deactivate are called.
        AudioThread audio(inst);
        for (int round = 0; round < 3; ++round)
            for (int k = 0; k < kFactoryPresetCount; ++k) {
                ASSERT_TRUE(loadFactory(FACTORY_PRESETS[k].key));
                khost::serveCallback(inst);
                // Gives the audio thread time to process between two loads, so that it meets many
                // of the changes and not just the last one.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        const FactoryPreset& last = FACTORY_PRESETS[kFactoryPresetCount - 1];
        ASSERT_TRUE(serveUntil(inst, [&] { return audio.blocks.load() > 50; }));
        // Joined first, so that finite covers all blocks and nothing is still running when the
        // values are compared.
        audio.join();
        EXPECT_TRUE(audio.finite.load());
        expectValues(last.values, last.key);
    }
    inst.plugin->stop_processing(inst.plugin);
    inst.plugin->deactivate(inst.plugin);
}

// Names a user preset cannot have, each refused with its reason.
TEST(PresetNames, RefusedWithTheReason) {
    // These are the rules for a name that is typed in, and they are stricter than savePresetFile,
    // which stores a name with a slash under a file name with "_" in its place.
    const struct {
        std::string name;
        const char* reason;  // part of the message; null: accepted
    } cases[] = {
        {"My Tone", nullptr},
        {"Ünïcode Bässe", nullptr},
        {"", "needs a name"},
        {"   ", "needs a name"},
        {"AC/DC", "cannot hold /"},
        {"a\\b", "cannot hold \\"},
        {"what?", "cannot hold ?"},
        {"tab\there", "control characters"},
        {".hidden", "start with a dot"},
        {" padded", "start or end with a space"},
        {std::string(201, 'x'), "at most 200"},
        {std::string("bad \xff byte"), "no valid UTF-8"},
        {"clean di", "factory preset"},
    };
    for (const auto& c : cases) {
        // An empty answer means that the name is accepted.
        const std::string p = presetNameProblem(c.name);
        if (!c.reason)
            EXPECT_EQ(p, "") << c.name;
        else
            EXPECT_NE(p.find(c.reason), std::string::npos) << c.name << ": " << p;
    }
}

// Common write errors get a wording of their own by their system error number. Any other, here
// EIO, passes the message it came with through unchanged.
TEST(PresetNames, WriteFailuresAreOneClearLine) {
    EXPECT_NE(presetWriteMessage("/p", {"x", ENOSPC}).find("is full"), std::string::npos);
    EXPECT_NE(presetWriteMessage("/p", {"x", EROFS}).find("read-only"), std::string::npos);
    EXPECT_NE(presetWriteMessage("/p", {"x", EACCES}).find("no permission"), std::string::npos);
    EXPECT_EQ(presetWriteMessage("/p", {"as the system says", EIO}), "as the system says");
}

// Renaming saves under the new name before the old file goes; another
// preset's name is refused and both files stay.
TEST_F(Presets, RenameKeepsTheValuesAndRefusesATakenName) {
    double v[kParamCount];
    for (int id = 0; id < kParamCount; ++id)
        v[id] = PD[id].def;
    // One value off its default, so that the renamed file can be told from one written with
    // defaults.
    v[1] = 3.5;
    PresetError err;
    const std::string a = savePresetFile(userDir, "One", "first", v, err);
    ASSERT_FALSE(a.empty()) << err.message;
    ASSERT_FALSE(savePresetFile(userDir, "Two", "", v, err).empty());
    // "Two" belongs to another preset, so the rename returns an empty path and the old file must
    // still be there.
    EXPECT_EQ(renamePresetFile(userDir, a, "Two", err), "");
    EXPECT_NE(err.message.find("exists already"), std::string::npos);
    EXPECT_TRUE(fs::exists(a));
    const std::string b = renamePresetFile(userDir, a, "Three", err);
    ASSERT_EQ(b, userDir + "/Three.kpreset") << err.message;
    EXPECT_FALSE(fs::exists(a));
    PresetFile f;
    ASSERT_TRUE(readPresetFile(b, f, err));
    EXPECT_EQ(f.name, "Three");
    // The description has to be carried over too, because a rename writes a new file and does not
    // just move the old one.
    EXPECT_EQ(f.description, "first");
    double got[kParamCount];
    presetValues(f, got);
    EXPECT_EQ(got[1], 3.5);
    std::vector<std::string> paths;
    ASSERT_TRUE(listPresetFiles(userDir, paths, err));
    // "Two" and "Three" remain; a third path would be the old file or a leftover.
    EXPECT_EQ(paths.size(), 2u) << "no file left behind";
    EXPECT_TRUE(deletePresetFile(b, err));
    // The same call a second time: the file is gone, so it must fail with a message and not count
    // as done.
    EXPECT_FALSE(deletePresetFile(b, err));
    EXPECT_NE(err.message.find("cannot delete"), std::string::npos);
}

// A saved state copied into the folder keeps working as a preset, its line
// naming the preset it came from passed over.
TEST_F(Presets, AStateWithAPresetLineIsAPreset) {
    // Of these four lines only "1=4" sets a parameter. The first and last frame the state and the
    // second names its preset; the reader must pass over them without taking them for damage.
    write("s.kpreset", "keelhorn state 1\npreset=user+edited:Old\n1=4\nend 2\n");
    PresetFile f;
    PresetError err;
    ASSERT_TRUE(readPresetFile(userDir + "/s.kpreset", f, err)) << err.message;
    double v[kParamCount];
    presetValues(f, v);
    EXPECT_EQ(v[1], 4);
}

// The editor's preset bar loads through the same loader: a host with the
// preset-load extension hears of every load it makes, and of a failure.
TEST_F(Presets, TheEditorsLoadsTellTheHostToo) {
    LoadHost h;
    const clap_plugin_t* p = h.plugin();
    ASSERT_NE(p, nullptr);
    Plugin& pl = *static_cast<Plugin*>(p->plugin_data);
    std::string why;
    // The flag says how the third field is read: as a factory key when false, as the path of a
    // user file when true.
    ASSERT_TRUE(loadEditorPreset(pl, {"Dark Dub", false, "dark-dub"}, why)) << why;
    write("mine.kpreset", "name=Mine\n1=2\n");
    ASSERT_TRUE(loadEditorPreset(pl, {"Mine", true, userDir + "/mine.kpreset"}, why)) << why;
    EXPECT_FALSE(loadEditorPreset(pl, {"Gone", true, userDir + "/gone.kpreset"}, why));
    // rfind with position 0 can match only at the start, so this tests the beginning of the
    // message and leaves the system's own wording after it open.
    EXPECT_EQ(why.rfind("'Gone' was not loaded: gone.kpreset: cannot open", 0), 0u) << why;
    ASSERT_EQ(h.heard.size(), 3u);
    EXPECT_FALSE(h.heard[0].error);
    EXPECT_EQ(h.heard[0].key, "dark-dub");
    EXPECT_FALSE(h.heard[1].error);
    EXPECT_EQ(h.heard[1].location, userDir + "/mine.kpreset");
    EXPECT_TRUE(h.heard[2].error);
    EXPECT_EQ(h.heard[2].os, ENOENT);
    // The failed load leaves the last successful one as the current preset.
    EXPECT_EQ(currentEditorPreset(pl).name, "Mine");
    // One rescan for each load that worked, none for the failed one.
    EXPECT_EQ(h.rescans, 2);
    p->destroy(p);
}
