#include "rig/rigctld.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

extern char** environ;

namespace kvrigtest {

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A port the kernel hands out now (free unless another program takes it
// before rigctld binds: start() then tries again).
int free_port()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// true once rigctld answers a command: taking the connection alone is not
// enough, a client that comes right after may still be reset.
bool answers(int port)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    bool ok = false;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        timeval tv{1, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const char ask[] = "f\n";
        char reply[64] = {};
        ok = write(s, ask, sizeof ask - 1) == sizeof ask - 1 && read(s, reply, sizeof reply) > 0;
    }
    close(s);
    return ok;
}

}  // namespace

const char* rigctld_path() { return KV_RIGCTLD; }

bool rigctld::start()
{
    if (!*rigctld_path()) {
        why_ = "rigctld is not installed (scripts/setup.sh installs libhamlib-utils)";
        return false;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int port = free_port();
        const std::string p = std::to_string(port);
        const char* argv[] = {"rigctld", "-m",        "1",  "-P",      "RIG",
                              "-T",      "127.0.0.1", "-t", p.c_str(), nullptr};
        if (posix_spawn(&pid_, rigctld_path(), nullptr, nullptr, const_cast<char**>(argv),
                        environ) != 0) {
            why_ = "cannot start rigctld";
            return false;
        }
        for (int i = 0; i < 100; ++i) {
            if (answers(port)) {
                address_ = "127.0.0.1:" + p;
                return true;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;  // the port was taken meanwhile: another one
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stop();
    }
    why_ = "rigctld did not take connections on 127.0.0.1";
    return false;
}

void rigctld::stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace kvrigtest
