// The keelhorn program as a user runs it: help for every command, its
// version, and an interrupted render that leaves no file behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "audio.h"
#include "tools/cli/bass.h"

namespace fs = std::filesystem;

namespace {

// A running keelhorn, its output and error streams in files.
struct Child {
    pid_t pid = -1;
    fs::path out, err;

    void start(const std::vector<std::string>& args, const fs::path& dir) {
        out = dir / "stdout";
        err = dir / "stderr";
        pid = fork();
        if (pid == 0) {
            if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr))
                _exit(127);
            // A clean slate for the signals, whatever the test runner set.
            for (int s : {SIGINT, SIGTERM, SIGHUP})
                signal(s, SIG_DFL);
            std::vector<char*> argv = {const_cast<char*>(KEELHORN_PATH)};
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(KEELHORN_PATH, argv.data());
            _exit(127);
        }
    }
    // The wait status.
    int wait() {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            wait();
        }
    }
};

// Runs to the end: the exit code, or -1 when a signal ended it.
int runToEnd(const std::vector<std::string>& args, const fs::path& dir, std::string& out, std::string& err) {
    Child r;
    r.start(args, dir);
    const int status = r.wait();
    out = fileBytes(r.out);
    err = fileBytes(r.err);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// Every command answers --help (and -h) with its usage on stdout, before it
// looks at anything else; none takes the word for a file.
TEST(Keelhorn, EveryCommandHasHelpAndThereIsAVersion) {
    const fs::path dir = scratchDir();
    std::vector<std::string> commands = {"info", "render", "demo", "shot", "presets"};
    {
        // live where the program was built with it.
        std::string out, err;
        ASSERT_EQ(runToEnd({"--help"}, dir, out, err), 0);
        if (out.find("\n  live ") != std::string::npos)
            commands.push_back("live");
    }
    for (const std::string& c : commands)
        for (const char* flag : {"--help", "-h"}) {
            SCOPED_TRACE(c + " " + flag);
            std::string out, err;
            EXPECT_EQ(runToEnd({c, flag}, dir, out, err), 0);
            EXPECT_EQ(out.rfind("usage: keelhorn " + c, 0), 0u) << out;
            EXPECT_EQ(err, "");
        }
    std::string out, err;
    EXPECT_EQ(runToEnd({"info", "/nonexistent/x.clap", "--help"}, dir, out, err), 0);
    EXPECT_EQ(out.rfind("usage: keelhorn info", 0), 0u) << out;
    EXPECT_EQ(runToEnd({"--version"}, dir, out, err), 0);
    EXPECT_EQ(out, "keelhorn 1.31\n");
    EXPECT_EQ(runToEnd({"--help"}, dir, out, err), 0);
    EXPECT_NE(out.find("keelhorn --version"), std::string::npos) << out;

    const struct {
        std::vector<std::string> args;
        const char* err;
    } bad[] = {
        {{"info", "--verbose"}, "keelhorn: unknown option '--verbose' (try keelhorn info --help)\n"},
        {{"info", "a.clap", "b.clap"}, "keelhorn: unexpected argument 'b.clap' (try keelhorn info --help)\n"},
    };
    for (const auto& c : bad) {
        EXPECT_EQ(runToEnd(c.args, dir, out, err), 2);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(out, "");
    }
}

// A render stopped by a signal removes its temporary output, says so in one
// line and ends as the signal ends a program; an existing output stays.
TEST(Keelhorn, AnInterruptedRenderLeavesNoFileBehind) {
    const fs::path dir = scratchDir();
    const std::vector<float> bass = kcli::demoBass(48000, 60);
    ASSERT_TRUE(writeAudio((dir / "in.wav").string(), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 48000, bass));
    writeBytes(dir / "kept.flac", "an earlier render");
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        for (const char* out : {"new.flac", "kept.flac"}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + " " + out);
            const bool existed = fs::exists(dir / out);
            Child r;
            r.start({"render", (dir / "in.wav").string(), (dir / out).string(), "--plugin", KEEL_CLAP_PATH, "--set",
                     "Oversampling=4x", "--set", "Power supply=full"},
                    dir);
            // Until the temporary output exists, then the signal.
            auto temps = [&dir] {
                int n = 0;
                for (const auto& e : fs::directory_iterator(dir))
                    n += e.path().filename().string().find(".keelhorn-") != std::string::npos ? 1 : 0;
                return n;
            };
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (temps() == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_EQ(temps(), 1) << fileBytes(r.err);
            kill(r.pid, sig);
            const int status = r.wait();
            ASSERT_TRUE(WIFSIGNALED(status)) << "the render finished before the signal: " << fileBytes(r.out);
            EXPECT_EQ(WTERMSIG(status), sig);
            EXPECT_EQ(fileBytes(r.err), "keelhorn: interrupted; no file was written\n");
            EXPECT_EQ(temps(), 0);
            EXPECT_EQ(fs::exists(dir / out), existed);
            if (existed) {
                EXPECT_EQ(fileBytes(dir / out), "an earlier render");
            }
        }
}

// The output is the input: one line, a non-zero exit, the input as it was.
TEST(Keelhorn, RenderingAFileOntoItselfIsRefused) {
    const fs::path dir = scratchDir();
    ASSERT_TRUE(writeAudio((dir / "same.wav").string(), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 48000,
                           kcli::demoBass(48000, 0.5)));
    const std::string before = fileBytes(dir / "same.wav");
    const std::string same = (dir / "same.wav").string();
    std::string out, err;
    EXPECT_EQ(runToEnd({"render", same, same, "--plugin", KEEL_CLAP_PATH}, dir, out, err), 1);
    EXPECT_EQ(err, "keelhorn: '" + same + "' is the input file; write to another file\n");
    EXPECT_EQ(out, "");
    EXPECT_EQ(fileBytes(dir / "same.wav"), before);
}
