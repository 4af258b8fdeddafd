#pragma once
// Progress of a long run on standard error, shown only when it is a terminal:
// one line rewritten in place and cleared at the end, so that the messages and
// spot lines that follow read as they do without it. A pipe or a file sees
// nothing.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// A duration as a person reads it: "7 s", "1 min 20 s", "2 h 05 min".
std::string progress_duration(double seconds);

// The line of a count: "what 3/12, 1 min 20 s left", the estimate from the
// elapsed seconds once one step is done; without a total, the elapsed time.
std::string progress_line(const std::string& what, int done, int total, double elapsed);

// True when standard error is a terminal.
bool progress_wanted();

class progress {
public:
    // prog heads the line ("classicd: ..."); nothing is written unless shown.
    progress(const char* prog, bool shown);
    ~progress();
    progress(const progress&) = delete;
    progress& operator=(const progress&) = delete;

    // done of total steps of what; the line is rewritten now and each second.
    void count(const std::string& what, int done, int total);
    // A step without a count (a deep search): the elapsed time, each second
    // once the first has passed.
    void tick(const std::string& what);
    // The line erased and the clock stopped.
    void clear();

private:
    void draw();  // with mutex_ held
    void run();

    std::string prog_;
    bool shown_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread clock_;
    bool stop_ = false;
    bool drawn_ = false;
    std::string what_;
    int done_ = 0, total_ = 0;
    double began_ = 0.0;  // s on the steady clock
};
