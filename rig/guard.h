#pragma once
// ptt_guard: the one owner of a keyed transmitter. It unkeys
//  - when unkey() is called (the end of a sequence, an audio or rig error),
//  - when it is destroyed (any return, any exception),
//  - from its watchdog thread, max_key seconds after key() whatever the rest
//    of the program does (the thread waits on a pipe, so neither the audio
//    callback nor a busy main loop can hold it up),
//  - at once from a signal handler through unkey_from_signal().
// Signal handling: RTS/DTR are released inside the handler (ioctl is
// async-signal-safe); CAT goes through Hamlib, which is not, so the handler
// only writes a byte to the watchdog's pipe and that thread unkeys the rig.
//
// Stale runs: a state file per line ("ptt-<hash>.pid" in the state folder)
// is locked (flock) for the guard's life and holds "PID KEYED\n", KEYED 1
// from just before keying until the line is released. A guard that finds a
// file unlocked but marked keyed (its run died keyed, even by SIGKILL: the
// lock went with the process) releases the line before anything else; a file
// locked by a live process means the line is in use, and the guard is
// refused.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rig/ptt.h"

namespace kvrig {

struct guard_settings {
    double max_key = 600.0;  // s keyed at most; the watchdog unkeys then
    int delay_ms = 0;        // key() returns this long after keying (key-to-audio delay)
    std::string state_dir;   // "" = default_state_dir()
};

// $XDG_RUNTIME_DIR/kavro, or /tmp/kavro-UID without XDG_RUNTIME_DIR.
std::string default_state_dir();
// dir/ptt-HHHHHHHHHHHHHHHH.pid: a 64-bit FNV-1a hash of the line's identity.
std::string state_path(const std::string& dir, const std::string& identity);

class ptt_guard {
public:
    // The line must outlive the guard. nullptr with *error when the state
    // file cannot be made, is held by another live run, or a stale keying
    // cannot be released.
    static std::unique_ptr<ptt_guard> make(ptt_line& line, const guard_settings& s,
                                           std::string* error);
    ~ptt_guard();
    ptt_guard(const ptt_guard&) = delete;
    ptt_guard& operator=(const ptt_guard&) = delete;

    // Records the keying, keys, arms the watchdog and waits delay_ms. false
    // (with last_error) when the line fails, the guard then unkeying, or
    // after a signal asked for the release.
    bool key();
    // Releases the line; true when it is (or already was) unkeyed.
    bool unkey();
    bool keyed() const { return keyed_.load(); }
    // true once the watchdog has unkeyed a keying that lasted max_key (until
    // the next key()).
    bool watchdog_fired() const { return fired_.load(); }
    // true after unkey_from_signal(): key() is refused from then on.
    bool interrupted() const { return interrupted_.load(); }
    // Async-signal-safe: releases the line now (RTS/DTR) or has the watchdog
    // thread release it without delay (CAT).
    void unkey_from_signal() noexcept;
    // "ptt: released <line>, left keyed by process N" when make() released a
    // stale keying; "" otherwise.
    const std::string& recovered() const { return recovered_; }
    std::string last_error() const;
    const std::string& state_file() const { return path_; }

private:
    ptt_guard(ptt_line& line, const guard_settings& s);
    bool open_state(std::string* error);
    bool release_locked();
    void watch();
    void wake(char c) noexcept;

    ptt_line& line_;
    guard_settings settings_;
    std::string path_;
    int state_fd_ = -1;
    int pipe_[2] = {-1, -1};
    std::thread watchdog_;
    mutable std::mutex lock_;  // key, unkey and the watchdog's release
    std::atomic<bool> keyed_{false};
    std::atomic<bool> fired_{false};
    std::atomic<bool> interrupted_{false};
    double deadline_ = 0.0;  // monotonic s, under lock_
    std::string error_;
    std::string recovered_;
};

// Async-signal-safe: unkey_from_signal() of the guard made last that is still
// alive (nothing when there is none). For SIGINT/SIGTERM handlers.
void unkey_from_signal() noexcept;

}  // namespace kvrig
