// 100,000 spots through the report spool to a loopback receiver that is down
// for parts of the run, on a fake clock, with the reporter restarted now and
// then: how many reached the receiver, how many twice, and the wall time.
// usage: station_spool [spots] [--fast]   (--fast: commits not synced to disk)
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "station/pskreport.h"
#include "station/stationdb.h"

namespace {

// The receiver: bound while up, closed while down (the port refuses then).
struct Receiver {
    int fd = -1;
    uint16_t port = 0;
    bool up(uint16_t want)
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(want);
        int big = 16 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return false;
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        return true;
    }
    void down()
    {
        close(fd);
        fd = -1;
    }
    // Every datagram waiting, without blocking.
    void drain(std::vector<std::vector<uint8_t>>& out)
    {
        for (;;) {
            std::vector<uint8_t> b(65536);
            const ssize_t n = recv(fd, b.data(), b.size(), MSG_DONTWAIT);
            if (n <= 0)
                return;
            b.resize(static_cast<size_t>(n));
            out.push_back(std::move(b));
        }
    }
};

uint32_t be32(const std::vector<uint8_t>& b, size_t p)
{
    return (uint32_t(b[p]) << 24) | (uint32_t(b[p + 1]) << 16) | (uint32_t(b[p + 2]) << 8) | b[p + 3];
}
uint16_t be16(const std::vector<uint8_t>& b, size_t p)
{
    return static_cast<uint16_t>((b[p] << 8) | b[p + 1]);
}

// The sender callsigns of a datagram (the first field of each 0x9993 record).
std::vector<std::string> calls_of(const std::vector<uint8_t>& d)
{
    std::vector<std::string> calls;
    size_t p = 16;
    while (p + 4 <= d.size()) {
        const uint16_t set = be16(d, p), len = be16(d, p + 2);
        if (set == station::kSenderTemplate) {
            size_t q = p + 4;
            while (q + 4 <= p + len && d[q] != 0) {
                const size_t n = d[q];
                calls.emplace_back(d.begin() + static_cast<long>(q + 1),
                                   d.begin() + static_cast<long>(q + 1 + n));
                q += 1 + n + 4 + 1;             // call, frequency, SNR
                q += 1 + d[q];                  // mode
                q += 1 + d[q];                  // locator
                q += 1 + 4;                     // source, time
            }
        }
        p += len;
    }
    return calls;
}

}  // namespace

int main(int argc, char** argv)
{
    const int total = argc > 1 ? std::atoi(argv[1]) : 100000;
    const bool fast = argc > 2 && std::strcmp(argv[2], "--fast") == 0;
    const std::string path = "station_spool_bench.db";
    for (const char* ext : {"", "-wal", "-shm"})
        std::remove((path + ext).c_str());

    Receiver rx;
    if (!rx.up(0)) {
        std::perror("bind");
        return 1;
    }
    const uint16_t port = rx.port;
    double now = 1797822902.0;
    const double t0 = now;
    auto db = std::make_unique<station::StationDb>();
    std::string err;
    if (!db->open(path, err, station::StationDb::Mode::write, !fast)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    station::ReportOptions o;
    o.my_call = "DL1ABC";
    o.my_locator = "JO62qm";
    o.host = "127.0.0.1";
    o.port = port;
    uint64_t seed = 1;
    auto rep = std::make_unique<station::Reporter>();
    auto open_reporter = [&] {
        rep = std::make_unique<station::Reporter>();
        o.seed = seed++;
        if (!rep->open(o, *db, [&] { return now; }, err)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            std::exit(1);
        }
    };
    open_reporter();

    std::vector<std::vector<uint8_t>> got;
    const auto wall0 = std::chrono::steady_clock::now();
    int added = 0, restarts = 0, failures = 0;
    long down_s = 0;
    bool is_up = true;
    const double step = 10.0;  // one spot per 10 s of fake time
    for (long i = 0; added < total || db->spool_waiting() > 0; ++i, now += step) {
        // Down for 6 h of every 36 h, and restarted every 2 days.
        const double hours = (now - t0) / 3600.0;
        const bool want_up = static_cast<long>(hours) % 36 < 30;
        if (want_up != is_up) {
            if (want_up) {
                if (!rx.up(port)) {
                    std::perror("bind again");
                    return 1;
                }
            } else {
                rx.drain(got);
                rx.down();
            }
            is_up = want_up;
        }
        if (!is_up)
            down_s += static_cast<long>(step);
        if (i > 0 && i % (2 * 86400 / static_cast<long>(step)) == 0) {
            failures += static_cast<int>(rep->stats().failures);
            open_reporter();
            ++restarts;
        }
        if (added < total) {
            station::Spot s;
            s.utc = now - 40;
            s.protocol = "OPERA";
            s.call = "K" + std::to_string(added) + "X";
            s.locator = "JO01";
            s.freq_hz = 1500;
            s.rf_hz = 10140000;
            s.snr = -20;
            if (!rep->wants(s) || !db->insert(s, true, now, err)) {
                std::fprintf(stderr, "spot %d not spooled: %s\n", added, err.c_str());
                return 1;
            }
            ++added;
        }
        rep->tick(err);
        if (is_up)
            rx.drain(got);
        if (i > 100000000)
            break;
    }
    failures += static_cast<int>(rep->stats().failures);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();

    std::map<std::string, int> seen;
    std::set<std::pair<uint32_t, uint32_t>> ids;
    int copies = 0;
    for (const auto& d : got) {
        if (!ids.insert({be32(d, 12), be32(d, 8)}).second) {
            ++copies;  // the same datagram again: the collector drops it
            continue;
        }
        for (const auto& c : calls_of(d))
            ++seen[c];
    }
    int lost = 0, twice = 0;
    for (int k = 0; k < total; ++k) {
        const auto it = seen.find("K" + std::to_string(k) + "X");
        if (it == seen.end())
            ++lost;
        else if (it->second > 1)
            ++twice;
    }
    std::printf("spots %d, datagrams received %zu (copies of one datagram %d), failed sends %d,\n"
                "receiver down %.1f h of %.1f h, restarts %d, commits %s\n"
                "lost %d, sent twice %d, wall %.1f s\n",
                total, got.size(), copies, failures, down_s / 3600.0, (now - t0) / 3600.0,
                restarts, fast ? "not synced" : "synced (FULL)", lost, twice, wall);
    return lost == 0 && twice == 0 ? 0 : 1;
}
