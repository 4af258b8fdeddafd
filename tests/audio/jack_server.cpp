#include "jack_server.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace kvjack {
namespace {

pid_t server_pid = -1;
std::string reason = "not started";
std::string name;
std::string log;  // jackd's output; kept only when the server failed

void stop_server()
{
    if (server_pid > 0) {
        kill(server_pid, SIGTERM);
        int status = 0;
        waitpid(server_pid, &status, 0);
        server_pid = -1;
        std::remove(log.c_str());
    }
}

bool have_program(const char* prog)
{
    const std::string cmd = std::string("command -v ") + prog + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

bool server_answers() { return std::system("jack_lsp >/dev/null 2>&1") == 0; }

// A crash of a JACK test (libjack's threads among the suspects) leaves the
// stacks of every thread in the log: gdb attached from a child process when
// it is installed, else this thread's frames from glibc. Then the signal
// kills the process as it would have.
char gdb_pid[24];
void crash_trace(int sig)
{
    static const char head[] = "\n*** fatal signal in a JACK test; stacks follow ***\n";
    (void)!write(2, head, sizeof head - 1);
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
    const pid_t child = fork();
    if (child == 0) {
        dup2(2, 1);
        execlp("gdb", "gdb", "-batch", "-nx", "-p", gdb_pid, "-ex", "thread apply all bt",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    if (child > 0)
        waitpid(child, nullptr, 0);
    // The server stopped as at a normal exit: one left to its death signal
    // keeps its slot in JACK's registry of (eight) servers on the machine.
    if (server_pid > 0) {
        kill(server_pid, SIGTERM);
        waitpid(server_pid, nullptr, 0);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void trace_crashes()
{
    std::snprintf(gdb_pid, sizeof gdb_pid, "%d", int(getpid()));
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);  // where Yama restricts ptrace
    struct sigaction sa {};
    sa.sa_handler = crash_trace;
    sa.sa_flags = SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        sigaction(sig, &sa, nullptr);
}

}  // namespace

const std::string& why_not() { return reason; }
const std::string& server_name() { return name; }

bool start()
{
    if (server_pid > 0)
        return true;
    if (!have_program("jackd") || !have_program("jack_lsp") || !have_program("jack_connect")) {
        reason = "jackd, jack_lsp or jack_connect not installed (Debian package jackd2)";
        return false;
    }
    name = "kvaudio-" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    log = "jackd-" + name + ".log";

    const pid_t pid = fork();
    if (pid < 0) {
        reason = "fork failed";
        return false;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test process
        if (FILE* f = std::freopen(log.c_str(), "w", stdout))
            dup2(fileno(f), 2);
        // No realtime scheduling: containers often lack the privilege.
        execlp("jackd", "jackd", "--no-realtime", "-n", name.c_str(), "-d", "dummy", "-r", "48000",
               "-p", "1024", static_cast<char*>(nullptr));
        _exit(127);
    }
    server_pid = pid;
    std::atexit(stop_server);  // registered before PortAudio's own handler, so it runs after it
    trace_crashes();

    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            server_pid = -1;
            reason = "jackd exited at start (see " + log + ")";
            return false;
        }
        if (server_answers()) {
            std::printf("jackd running: pid %d, server %s, dummy backend 48000 Hz, period 1024\n",
                        int(pid), name.c_str());
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    server_pid = -1;
    reason = "jackd did not answer within 10 s (see " + log + ")";
    return false;
}

int connect_loopback()
{
    // PortAudio numbers its ports with a counter that runs on across streams
    // (in_2, in_3 after a first input stream), so pair them in order.
    std::vector<std::pair<long, std::string>> ins, outs;
    // A client can hang on a server in trouble: the poll then sees no ports.
    FILE* p = popen("timeout 5 jack_lsp 2>/dev/null", "r");
    if (!p)
        return 0;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        std::string port(line);
        while (!port.empty() && (port.back() == '\n' || port.back() == '\r'))
            port.pop_back();
        if (port.rfind("PortAudio", 0) != 0)
            continue;
        for (auto [tag, list] : {std::pair{":in_", &ins}, std::pair{":out_", &outs}}) {
            const size_t at = port.find(tag);
            if (at != std::string::npos)
                list->emplace_back(std::atol(port.c_str() + at + std::strlen(tag)), port);
        }
    }
    pclose(p);
    std::sort(ins.begin(), ins.end());
    std::sort(outs.begin(), outs.end());
    int links = 0;
    for (size_t i = 0; i < std::min(ins.size(), outs.size()); ++i)
        links += connect(outs[i].second, ins[i].second) ? 1 : 0;
    return links;
}

bool connect(const std::string& from, const std::string& to)
{
    // As for jack_lsp above: a client can hang on a server in trouble.
    const std::string cmd = "timeout 10 jack_connect '" + from + "' '" + to + "'";
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (std::system(cmd.c_str()) == 0)
            return true;
    }
    return false;
}

}  // namespace kvjack
