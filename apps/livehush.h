#pragma once
// While one lives (and is on), whatever the process writes to standard error
// (descriptor 2) is dropped: the sound system's host-API probes print pages
// of ALSA configuration errors and JACK connection failures on a machine
// without a sound card. For a single-threaded moment only: the descriptor is
// the whole process's.
class stderr_hush {
public:
    explicit stderr_hush(bool on);
    ~stderr_hush();
    stderr_hush(const stderr_hush&) = delete;
    stderr_hush& operator=(const stderr_hush&) = delete;

private:
    int saved_ = -1;  // the real standard error while hushed
};
