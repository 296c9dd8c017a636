// A JACK server of the test's own (the dummy back end, no audio hardware),
// under a name no other test uses, and keelhorn processes run against it.
// Tests skip when jackd is not installed.
#pragma once

#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

inline bool onPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
    return false;
}

inline std::string readText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Waits for a child for up to `limit`; its exit code, 128 + signal, or -1
// when it did not end in time (it is killed then).
inline int waitChild(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0)
            return -1;
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
}

// Polls `done` every 10 ms until it holds (true) or `limit` has passed.
template <class Done>
bool waitUntil(Done done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Starts `argv` with `env` added to the environment, its output in files.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& outPath, const std::string& errPath) {
    // The environment with `env`'s variables replaced (an empty value unsets one).
    std::vector<std::string> envStrings;
    auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const auto& x : env)
            replaced = replaced || nameOf(x) == nameOf(entry);
        if (!replaced)
            envStrings.push_back(entry);
    }
    // A later entry of `env` wins over an earlier one of the same name.
    for (size_t k = 0; k < env.size(); ++k) {
        bool later = false;
        for (size_t j = k + 1; j < env.size(); ++j)
            later = later || nameOf(env[j]) == nameOf(env[k]);
        if (!later && env[k].find('=') + 1 < env[k].size())
            envStrings.push_back(env[k]);
    }
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : envStrings)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = errPath == outPath ? out : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// jackd with the dummy back end at 48 kHz, without real-time scheduling (the
// container may not grant it). The period is long (21 ms) so that a loaded
// machine seldom misses cycles; a test whose result hangs on every cycle
// counts those the server missed (missedCycles).
constexpr int kPeriod = 1024;

// JACK keeps its servers in a registry of a few slots, and a server that
// dies without closing keeps its slot until a server of the same name starts.
// So the tests use a small set of names, each held through a lock file while
// its server runs: test programs running side by side never share a server,
// and a slot left behind is taken back by the next server of its name.
constexpr int kServerNames = 4;

struct JackServer {
    pid_t pid = -1;
    std::string name;
    std::string log;  // the server's stdout and stderr
    int lockFd = -1;

    bool start(const std::string& logPath) {
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < until) {
            for (int k = 0; k < kServerNames; ++k) {
                const std::string lock = "/tmp/keel-jack-test-" + std::to_string(k) + ".lock";
                lockFd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
                if (lockFd < 0)
                    continue;
                if (flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
                    name = "keel-test-" + std::to_string(k);
                    if (launch(logPath))
                        return true;
                    stop();  // the name is taken by a server nobody holds: try the next
                } else {
                    ::close(lockFd);
                    lockFd = -1;
                }
            }
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }

    // Starts jackd under `name` and waits, bounded, until a client can connect.
    bool launch(const std::string& logPath) {
        log = logPath;
        pid = spawn({"jackd", "--no-realtime", "-n", name, "-d", "dummy", "-r", "48000", "-p", std::to_string(kPeriod)},
                    {"JACK_NO_AUDIO_RESERVATION=1"}, logPath, logPath);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            jack_client_t* c = open("probe");
            if (c) {
                jack_client_close(c);
                return true;
            }
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // A client of this server (never one that starts a server).
    jack_client_t* open(const std::string& client) const {
        jack_status_t st{};
        return jack_client_open(client.c_str(), jack_options_t(JackNoStartServer | JackServerName), &st,
                                name.c_str());
    }

    // How far the server's log goes now: where a later missedCycles starts.
    size_t logEnd() const { return readText(log).size(); }

    // Cycles the server reported as missed in its log from `from` on. jackd
    // writes a line, as the next cycle begins, for a cycle whose graph had
    // not finished ("Process error") and for every client it left unfinished
    // ("XRun: client = ... was not finished"). The server writes these from
    // its own cycle thread, so they are there as soon as a later cycle has
    // run, unlike the xrun callbacks, which clients get late on a busy machine.
    int missedCycles(size_t from) const {
        const std::string text = readText(log);
        std::stringstream lines(text.substr(std::min(from, text.size())));
        int missed = 0;
        for (std::string line; std::getline(lines, line);)
            missed += line.find("Process error") != std::string::npos ||
                      (line.find("XRun") != std::string::npos && line.find("not finished") != std::string::npos);
        return missed;
    }

    // The environment a keelhorn process needs to find this server.
    std::vector<std::string> env() const { return {"JACK_DEFAULT_SERVER=" + name, "JACK_NO_AUDIO_RESERVATION=1"}; }

    // SIGTERM, and the time to exit cleanly: a server killed outright keeps
    // its slot in JACK's registry of servers, which has only a few.
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitChild(pid, 30s);
        }
        pid = -1;
        if (lockFd >= 0)
            ::close(lockFd);  // releases the name
        lockFd = -1;
    }
    ~JackServer() { stop(); }
};

// A keelhorn process with its stdout and stderr in files.
struct Keelhorn {
    pid_t pid = -1;
    std::string out, err;

    void start(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& dir,
               const std::string& tag) {
        out = dir + "/" + tag + ".out";
        err = dir + "/" + tag + ".err";
        std::vector<std::string> argv = {KEELHORN_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        pid = spawn(argv, env, out, err);
    }
    // Waits until stdout holds `text` (true), or the process ended or 20 s passed.
    bool waitFor(const std::string& text) const {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            if (readText(out).find(text) != std::string::npos)
                return true;
            siginfo_t info{};
            if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
                return readText(out).find(text) != std::string::npos;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Sends `sig` and waits for the exit; the exit code or -1.
    int stop(int sig = SIGTERM) {
        if (pid <= 0)
            return -1;
        kill(pid, sig);
        return finish();
    }
    int finish() {
        const int rc = waitChild(pid, 20s);
        pid = -1;
        return rc;
    }
    ~Keelhorn() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitChild(pid, 5s);
        }
    }
};
