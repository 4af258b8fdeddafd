#include "apps/progress.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace {

double now_s()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string progress_duration(double seconds)
{
    const long s = std::lround(std::max(seconds, 0.0));
    char text[32];
    if (s < 60)
        std::snprintf(text, sizeof text, "%ld s", s);
    else if (s < 3600)
        std::snprintf(text, sizeof text, "%ld min %02ld s", s / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld h %02ld min", s / 3600, s / 60 % 60);
    return text;
}

std::string progress_line(const std::string& what, int done, int total, double elapsed)
{
    if (total <= 0)
        return what + ", " + progress_duration(elapsed);
    std::string line = what + " " + std::to_string(done) + "/" + std::to_string(total);
    if (done > 0 && done < total)
        line += ", " + progress_duration(elapsed / done * (total - done)) + " left";
    return line;
}

bool progress_wanted() { return isatty(STDERR_FILENO) == 1; }

progress::progress(const char* prog, bool shown) : prog_(prog), shown_(shown) {}

progress::~progress() { clear(); }

void progress::count(const std::string& what, int done, int total)
{
    if (!shown_)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (what != what_ || total != total_)
        began_ = now_s();
    what_ = what;
    done_ = done;
    total_ = total;
    draw();
    if (!clock_.joinable())
        clock_ = std::thread([this] { run(); });
}

void progress::tick(const std::string& what)
{
    if (!shown_)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    what_ = what;
    done_ = total_ = 0;
    began_ = now_s();
    if (!clock_.joinable())
        clock_ = std::thread([this] { run(); });
}

void progress::clear()
{
    if (!shown_)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (clock_.joinable())
        clock_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (drawn_)
        std::fputs("\r\033[K", stderr);
    drawn_ = false;
    stop_ = false;
    what_.clear();
}

void progress::draw()
{
    const std::string line = prog_ + ": " + progress_line(what_, done_, total_, now_s() - began_);
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void progress::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) {
        // A count is drawn at once; an uncounted step only after a second.
        if (total_ > 0 || now_s() - began_ >= 1.0)
            draw();
    }
}
