#include "rig/guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kvrig {

namespace {

// The guard that unkey_from_signal() reaches; a lock-free pointer, so that a
// handler may load it.
std::atomic<ptt_guard*> g_active{nullptr};
static_assert(std::atomic<ptt_guard*>::is_always_lock_free);

double monotonic()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The state file's "PID KEYED\n": the run that holds (or held) the line and
// whether it had keyed it. {0, false} for an empty file.
struct state_text {
    long pid = 0;
    bool keyed = false;
};

state_text read_state(int fd)
{
    char buf[48] = {};
    state_text st;
    if (pread(fd, buf, sizeof buf - 1, 0) > 0) {
        char* end = nullptr;
        st.pid = std::strtol(buf, &end, 10);
        st.keyed = std::strtol(end, nullptr, 10) != 0;
    }
    return st;
}

bool write_state(int fd, bool keyed)
{
    char text[48];
    const int n =
        std::snprintf(text, sizeof text, "%ld %d\n", static_cast<long>(getpid()), keyed ? 1 : 0);
    return ftruncate(fd, 0) == 0 && pwrite(fd, text, n, 0) == n;
}

bool make_dir(const std::string& dir) { return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST; }

// Every unkey path tries the line this often before giving up (a CAT link
// may drop one command).
constexpr int kUnkeyTries = 3;

}  // namespace

std::string default_state_dir()
{
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg)
        return std::string(xdg) + "/kavro";
    return "/tmp/kavro-" + std::to_string(getuid());
}

std::string state_path(const std::string& dir, const std::string& identity)
{
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : identity) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char name[40];
    std::snprintf(name, sizeof name, "ptt-%016" PRIx64 ".pid", h);
    return dir + "/" + name;
}

ptt_guard::ptt_guard(ptt_line& line, const guard_settings& s) : line_(line), settings_(s) {}

std::unique_ptr<ptt_guard> ptt_guard::make(ptt_line& line, const guard_settings& s,
                                           std::string* error)
{
    std::unique_ptr<ptt_guard> g(new ptt_guard(line, s));
    if (!g->open_state(error))
        return nullptr;
    if (pipe2(g->pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (error)
            *error = std::string("ptt: ") + std::strerror(errno);
        return nullptr;
    }
    g->watchdog_ = std::thread([p = g.get()] { p->watch(); });
    g_active.store(g.get());
    return g;
}

bool ptt_guard::open_state(std::string* error)
{
    const std::string who = line_.identity();
    if (who.empty())
        return true;  // VOX: nothing this run could leave keyed
    const std::string dir = settings_.state_dir.empty() ? default_state_dir() : settings_.state_dir;
    const auto refuse = [&](const std::string& why) {
        if (error)
            *error = "ptt: " + why;
        return false;
    };
    if (!make_dir(dir))
        return refuse("cannot make " + dir + ": " + std::strerror(errno));
    path_ = state_path(dir, who);
    // A finishing run unlinks its file: lock, then check that the file locked
    // is still the one at the path.
    for (;;) {
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return refuse("cannot open " + path_ + ": " + std::strerror(errno));
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const long pid = read_state(fd).pid;
            ::close(fd);
            return refuse(who + " is in use by process " + std::to_string(pid) + " (" + path_ +
                          ")");
        }
        struct stat held {
        }, named{};
        if (fstat(fd, &held) == 0 && ::stat(path_.c_str(), &named) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
            state_fd_ = fd;
            break;
        }
        ::close(fd);
    }
    const state_text found = read_state(state_fd_);
    const long stale = found.pid;
    if (!found.keyed)
        return write_state(state_fd_, false) || refuse("cannot write " + path_);
    // The run that keyed is gone (its lock went with it): release first.
    bool released = false;
    for (int i = 0; i < kUnkeyTries && !released; ++i)
        released = line_.unkey();
    if (!released) {
        // The file stays marked keyed for the run after this one.
        ::close(state_fd_);
        state_fd_ = -1;
        return refuse("cannot release " + who + ", left keyed by process " + std::to_string(stale) +
                      ": " + line_.last_error());
    }
    if (!write_state(state_fd_, false))
        return refuse("cannot write " + path_ + ": " + std::strerror(errno));
    recovered_ = "ptt: released " + who + ", left keyed by process " + std::to_string(stale);
    return true;
}

ptt_guard::~ptt_guard()
{
    ptt_guard* self = this;
    g_active.compare_exchange_strong(self, nullptr);
    unkey();
    if (watchdog_.joinable()) {
        wake('q');
        watchdog_.join();
    }
    for (int fd : pipe_) {
        if (fd >= 0)
            ::close(fd);
    }
    if (state_fd_ >= 0) {
        // Left in place while still keyed, so that the next run releases it.
        if (!keyed_.load())
            ::unlink(path_.c_str());
        ::close(state_fd_);
    }
}

bool ptt_guard::key()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (interrupted_.load()) {
            error_ = "ptt: interrupted";
            return false;
        }
        fired_.store(false);
        if (state_fd_ >= 0) {
            // Recorded before keying: a run killed in between still leaves its id.
            if (!write_state(state_fd_, true)) {
                error_ = "ptt: cannot write " + path_ + ": " + std::strerror(errno);
                return false;
            }
        }
        keyed_.store(true);
        if (!line_.key()) {
            error_ = line_.last_error();
            release_locked();
            return false;
        }
        deadline_ = monotonic() + settings_.max_key;
    }
    wake('k');
    if (settings_.delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(settings_.delay_ms));
    return true;
}

bool ptt_guard::unkey()
{
    std::lock_guard<std::mutex> hold(lock_);
    return release_locked();
}

bool ptt_guard::release_locked()
{
    if (!keyed_.load())
        return true;
    bool released = false;
    for (int i = 0; i < kUnkeyTries && !released; ++i)
        released = line_.unkey();
    if (!released) {
        error_ = line_.last_error();
        return false;  // still recorded as keyed: the next run releases it
    }
    keyed_.store(false);
    if (state_fd_ >= 0 && !write_state(state_fd_, false))
        error_ = "ptt: cannot write " + path_ + ": " + std::strerror(errno);
    return true;
}

void ptt_guard::watch()
{
    for (;;) {
        int wait_ms = -1;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (keyed_.load()) {
                const double left = deadline_ - monotonic();
                wait_ms = left <= 0.0 ? 0 : static_cast<int>(std::ceil(left * 1000.0));
            }
        }
        pollfd p{pipe_[0], POLLIN, 0};
        const int ready = poll(&p, 1, wait_ms);
        bool quit = false, release = false;
        if (ready > 0) {
            char cmd[16];
            ssize_t n = 0;
            while ((n = ::read(pipe_[0], cmd, sizeof cmd)) > 0) {
                for (ssize_t i = 0; i < n; ++i) {
                    quit = quit || cmd[i] == 'q';
                    release = release || cmd[i] == 's';
                }
            }
        }
        {
            std::lock_guard<std::mutex> hold(lock_);
            const bool fire = keyed_.load() && !release && monotonic() >= deadline_;
            if (fire || release)
                release_locked();
            // Told only once released: whoever sees it fired sees the line free.
            if (fire)
                fired_.store(true);
        }
        if (quit)
            return;
    }
}

void ptt_guard::wake(char c) noexcept
{
    // A full pipe already holds a wake-up.
    (void)!::write(pipe_[1], &c, 1);
}

void ptt_guard::unkey_from_signal() noexcept
{
    const int saved = errno;
    interrupted_.store(true);
    line_.unkey_from_signal();
    wake('s');
    errno = saved;
}

std::string ptt_guard::last_error() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return error_;
}

void unkey_from_signal() noexcept
{
    if (ptt_guard* g = g_active.load())
        g->unkey_from_signal();
}

}  // namespace kvrig
