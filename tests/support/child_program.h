#pragma once
// Test helper: a built program run in the background, its standard output
// and standard error in scratch files, for cases that signal it or read what
// it prints while it runs. The destructor kills a child still running.
//
//   testprog::child rx(PROG_PATH, {"-v"}, "prog_loop");  // prog_loop.out, .err
//   kill(rx.pid, SIGINT);
//   EXPECT_EQ(rx.wait(30.0), 0) << rx.stderr_text();
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.h"

namespace testprog {

struct child {
    pid_t pid = -1;
    std::string out, err;  // file names: base + ".out", ".err"

    child(const std::string& prog, const std::vector<std::string>& args, const std::string& base)
        : out(base + ".out"), err(base + ".err")
    {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(prog.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            execv(prog.c_str(), argv.data());
            _exit(127);
        }
    }
    ~child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    child(const child&) = delete;
    child& operator=(const child&) = delete;

    // Exit status, or -1 for a signal, or -2 when it has not ended within limit s.
    int wait(double limit)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
        for (;;) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            if (std::chrono::steady_clock::now() > until)
                return -2;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::string stdout_text() const { return slurp(out); }
    std::string stderr_text() const { return slurp(err); }
};

}  // namespace testprog
