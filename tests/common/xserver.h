// A private Xvfb server for the tests that need X. It picks a free display
// number itself (-displayfd), so test processes running side by side never
// share or fight over one. Tests skip when Xvfb is not installed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

struct XServer {
    pid_t pid = -1;
    std::string name; // ":N"

    static bool installed() {
        const char* path = std::getenv("PATH");
        std::string p = path ? path : "/usr/bin:/bin";
        size_t i = 0;
        while (i <= p.size()) {
            const size_t j = p.find(':', i);
            const std::string dir = p.substr(i, j == std::string::npos ? std::string::npos : j - i);
            if (!dir.empty() && access((dir + "/Xvfb").c_str(), X_OK) == 0)
                return true;
            if (j == std::string::npos)
                break;
            i = j + 1;
        }
        return false;
    }

    // Starts the server and waits until it accepts connections (it writes
    // its display number when it does). False on failure or after 10 s.
    bool start() {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            close(fds[0]);
            const int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            const std::string fd = std::to_string(fds[1]);
            // -noreset: an X server resets itself when its last client
            // leaves, and while it does it turns new connections away; a
            // test's set-up that connects right after the previous test
            // disconnected would then fail now and then.
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1200x24", "-nolisten", "tcp",
                   "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (poll(&p, 1, 10000) > 0) {
            char c;
            if (read(fds[0], &c, 1) != 1)
                break;
            if (c == '\n')
                break;
            number += c;
        }
        close(fds[0]);
        if (number.empty()) {
            stop();
            return false;
        }
        name = ":" + number;
        return true;
    }

    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status;
            waitpid(pid, &status, 0);
        }
        pid = -1;
    }
};

// One private X server for the whole test program, started on first use and
// stopped at exit; DISPLAY names it from then on. Null when Xvfb is not
// installed or did not start.
inline XServer* xserver() {
    static XServer s;
    static bool tried = false;
    if (!tried) {
        tried = true;
        if (XServer::installed() && s.start())
            setenv("DISPLAY", s.name.c_str(), 1);
        std::atexit([] { s.stop(); });
    }
    return s.pid > 0 ? &s : nullptr;
}
