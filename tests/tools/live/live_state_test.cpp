// Where `keelhorn live` keeps its state: one file per JACK client name, the
// old file for the default name, and a state file the plug-in refuses kept
// as it is.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "jack_server.h"
#include "tools/audio.h"
#include "tools/live/state_file.h"

namespace fs = std::filesystem;

namespace {

// XDG_CONFIG_HOME set to `dir` for the test's lifetime.
struct ConfigHome {
    std::string saved;
    bool had = false;
    explicit ConfigHome(const std::string& dir) {
        if (const char* x = std::getenv("XDG_CONFIG_HOME"))
            had = true, saved = x;
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    }
    ~ConfigHome() { had ? setenv("XDG_CONFIG_HOME", saved.c_str(), 1) : unsetenv("XDG_CONFIG_HOME"); }
};

} // namespace

// Each client name has its own file; no two names share one and none leaves
// the folder.
TEST(LiveStatePath, OneFilePerClientName) {
    ConfigHome home("/cfg");
    const struct {
        const char* client;
        const char* file;
    } cases[] = {
        {"keelhorn", "live.state"},  // the file of the days of one shared file
        {"keelhorn-01", "live-keelhorn-01.state"},
        {"bass_2.b", "live-bass_2.b.state"},
        {"a/b", "live-a%2Fb.state"},
        {"a%2Fb", "live-a%252Fb.state"},
        {"..", "live-...state"},
        {"two words", "live-two%20words.state"},
        {"B\xc3\xa4sse", "live-B\xc3\xa4sse.state"},
        {"Keelhorn", "live-Keelhorn.state"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(klive::defaultStatePath(c.client), std::string("/cfg/keelhorn/") + c.file) << c.client;
}

namespace {

class LiveStates : public ::testing::Test {
protected:
    JackServer server;
    fs::path dir;

    void SetUp() override {
        jack_set_error_function([](const char*) {});
        if (!onPath("jackd"))
            GTEST_SKIP() << "jackd is not installed (Debian package jackd2)";
        dir = scratchDir();
        ASSERT_TRUE(server.start((dir / "jackd.log").string())) << readText((dir / "jackd.log").string());
    }
    std::vector<std::string> env() const {
        std::vector<std::string> e = server.env();
        e.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
        return e;
    }
    static std::vector<std::string> args(const std::string& name, const std::vector<std::string>& extra) {
        std::vector<std::string> a = {"live", "--no-gui", "--no-connect", "--plugin", KEEL_CLAP_PATH};
        if (!name.empty())
            a.insert(a.end(), {"--name", name});
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    std::string config(const std::string& file) const { return (dir / "config/keelhorn" / file).string(); }
};

} // namespace

// Two sessions side by side, each quitting with its own settings: each
// finds its own at the next start, whichever quit last.
TEST_F(LiveStates, SessionsSideBySideKeepTheirOwnState) {
    {
        Keelhorn a, b;
        a.start(args("", {"--set", "Volume 1=2"}), env(), dir.string(), "a");
        ASSERT_TRUE(a.waitFor("keelhorn live: client 'keelhorn'")) << readText(a.err);
        // The same name asked for again: the server gives another, and the
        // session keeps the state of the name it got.
        b.start(args("", {"--set", "Volume 1=8"}), env(), dir.string(), "b");
        ASSERT_TRUE(b.waitFor("keelhorn live: client '")) << readText(b.err);
        ASSERT_EQ(readText(b.out).find("client 'keelhorn'"), std::string::npos) << readText(b.out);
        ASSERT_EQ(a.stop(SIGTERM), 0) << readText(a.err);
        ASSERT_EQ(b.stop(SIGTERM), 0) << readText(b.err);
    }
    const std::string first = readText(config("live.state"));
    EXPECT_NE(first.find("\n1=2\n"), std::string::npos) << first;
    std::vector<std::string> others;
    for (const auto& e : fs::directory_iterator(dir / "config/keelhorn"))
        if (e.path().filename() != "live.state")
            others.push_back(e.path().filename().string());
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0].rfind("live-keelhorn", 0), 0u) << others[0];
    EXPECT_NE(readText(config(others[0])).find("\n1=8\n"), std::string::npos);

    // Named sessions, one after the other: each restores its own.
    for (const auto& [name, volume] : {std::pair<const char*, const char*>{"left", "3"}, {"right", "7"}}) {
        Keelhorn k;
        k.start(args(name, {"--set", std::string("Volume 1=") + volume}), env(), dir.string(), name);
        ASSERT_TRUE(k.waitFor(std::string("client '") + name + "'")) << readText(k.err);
        ASSERT_EQ(k.stop(SIGTERM), 0) << readText(k.err);
    }
    for (const auto& [name, volume] : {std::pair<const char*, const char*>{"left", "3"}, {"right", "7"}}) {
        Keelhorn k;
        k.start(args(name, {}), env(), dir.string(), std::string(name) + "-again");
        ASSERT_TRUE(k.waitFor(std::string("client '") + name + "'")) << readText(k.err);
        ASSERT_EQ(k.stop(SIGTERM), 0) << readText(k.err);
        EXPECT_NE(readText(config(std::string("live-") + name + ".state")).find(std::string("\n1=") + volume + "\n"),
                  std::string::npos)
            << name;
    }
    EXPECT_NE(readText(config("live.state")), "") << "the default client's file stays";
}

// A state the plug-in refuses (here one cut off and one that is no state of
// ours) is kept byte for byte; the session says so in its one warning and
// saves its own state beside it.
TEST_F(LiveStates, ARefusedStateFileIsKept) {
    fs::create_directories(dir / "config/keelhorn");
    const std::string cases[] = {"format of a later version\n", std::string(3u << 20, 'x')};
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        // A log of its own per session, so that no earlier one's line is taken for its start.
        const std::string tag = "refused-" + std::to_string(bytes.size());
        std::ofstream(config("live.state"), std::ios::binary) << bytes;
        Keelhorn k;
        k.start(args("", {"--set", "Volume 1=4"}), env(), dir.string(), tag);
        ASSERT_TRUE(k.waitFor("keelhorn live: client 'keelhorn'")) << readText(k.err);
        ASSERT_EQ(k.stop(SIGTERM), 0) << readText(k.err);
        const std::string err = readText(k.err);
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find("'" + config("live.state") + "' is kept as it is"), std::string::npos) << err;
        EXPECT_EQ(readText(config("live.state")), bytes);
        EXPECT_NE(readText(config("live.state.new")).find("\n1=4\n"), std::string::npos);
        EXPECT_NE(readText(k.out).find("state saved to " + config("live.state.new")), std::string::npos);
    }
}
