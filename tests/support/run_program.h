#pragma once
// Test helper: runs a built program through the shell with its standard
// output and standard error in scratch files named after the running test
// (CTest may run the cases of one program in parallel), and gives back both
// texts and the exit status.
//
//   testprog::Outcome r = testprog::run_program(PROG_PATH, {"-h"}, "prog_");
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testprog {

struct Outcome {
    int status = -1;  // exit status; -1 when the program did not exit (a signal)
    std::string out, err;
};

inline std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The argument in single quotes for /bin/sh.
inline std::string quote(const std::string& a)
{
    std::string q = "'";
    for (char c : a)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The lines of a text, without their newlines.
inline std::vector<std::string> lines(const std::string& s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

// The arguments as "[a][b]...", each cut to its first max_chars, for
// labelling the cases of a table.
inline std::string args_label(const std::vector<std::string>& args,
                              std::string::size_type max_chars = std::string::npos)
{
    std::string label;
    for (const auto& a : args)
        label += "[" + a.substr(0, max_chars) + "]";
    return label;
}

// timeout_s > 0 runs the program under timeout(1): a hang ends in status 124.
inline Outcome run_program(const std::string& prog, const std::vector<std::string>& args,
                           const std::string& scratch_prefix, int timeout_s = 0)
{
    std::string cmd = quote(prog);
    if (timeout_s > 0)
        cmd = "timeout -k 5 " + std::to_string(timeout_s) + " " + cmd;
    for (const auto& a : args)
        cmd += " " + quote(a);
    // A parameterised case is named "Case/Param": one file name all the same.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
        if (c == '/')
            c = '_';
    const std::string base = scratch_prefix + name;
    cmd += " >" + base + ".out 2>" + base + ".err";
    Outcome r;
    const int st = std::system(cmd.c_str());
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(base + ".out");
    r.err = slurp(base + ".err");
    return r;
}

// The program started in the background with its outputs in scratch files;
// meanwhile(pid) runs while it does (a writer feeding its input, say), then
// the program is waited for (killed after timeout_s).
inline Outcome run_program_while(const std::string& prog, const std::vector<std::string>& args,
                                 const std::string& scratch_prefix,
                                 const std::function<void(pid_t)>& meanwhile, int timeout_s = 120)
{
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
        if (c == '/')
            c = '_';
    const std::string base = scratch_prefix + name;
    const std::string out = base + ".out", err = base + ".err";
    std::vector<std::string> argv_s = {prog};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
            _exit(127);
        std::vector<char*> argv;
        for (std::string& a : argv_s)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    Outcome r;
    if (pid < 0)
        return r;
    meanwhile(pid);
    int st = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// Waits until process pid holds path open (one of its descriptors names it);
// false after timeout_s.
inline bool wait_until_open(pid_t pid, const std::string& path, double timeout_s = 20)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path want = fs::canonical(path, ec);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    while (std::chrono::steady_clock::now() < until) {
        for (const auto& e : fs::directory_iterator(fds, ec))
            if (fs::read_symlink(e.path(), ec) == want)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace testprog
