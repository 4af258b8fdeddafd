#pragma once
// Test helper: runs a built program through the shell with its standard
// output and standard error in scratch files named after the running test
// (CTest may run the cases of one program in parallel), and gives back both
// texts and the exit status.
//
//   testprog::Outcome r = testprog::run_program(PROG_PATH, {"-h"}, "prog_");
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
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

}  // namespace testprog
