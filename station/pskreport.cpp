#include "station/pskreport.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

#include "station/bytes.h"

namespace station {

namespace {

// PSK Reporter's information elements (enterprise 30351) and the one IANA
// element used (flowStartSeconds).
enum : uint16_t {
    kSenderCallsign = 1,
    kReceiverCallsign = 2,
    kSenderLocator = 3,
    kReceiverLocator = 4,
    kFrequency = 5,
    kSnr = 6,
    kDecodingSoftware = 8,
    kMode = 10,
    kInformationSource = 11,
    kFlowStartSeconds = 150,
};
constexpr uint16_t kVariable = 0xffff;
constexpr uint8_t kAutomatic = 1;  // informationSource: extracted by the program

uint64_t splitmix(uint64_t& s)
{
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

void put_field(std::vector<uint8_t>& b, uint16_t id, uint16_t length)
{
    put_u16(b, static_cast<uint16_t>(0x8000 | id));
    put_u16(b, length);
    put_u32(b, kPskEnterprise);
}

// Variable-length IPFIX text: one length byte (255 and two more beyond 254).
void put_text(std::vector<uint8_t>& b, const std::string& s)
{
    const size_t n = std::min<size_t>(s.size(), 0xffff);
    if (n < 255) {
        put_u8(b, static_cast<uint8_t>(n));
    } else {
        put_u8(b, 255);
        put_u16(b, static_cast<uint16_t>(n));
    }
    b.insert(b.end(), s.begin(), s.begin() + static_cast<long>(n));
}

void pad_set(std::vector<uint8_t>& b, size_t set_start)
{
    while ((b.size() - set_start) % 4)
        b.push_back(0);
    set_u16(b, set_start + 2, static_cast<uint16_t>(b.size() - set_start));
}

void put_templates(std::vector<uint8_t>& b)
{
    // The receiver: an options template (set 3) of three fields, no scope.
    size_t start = b.size();
    put_u16(b, 3);
    put_u16(b, 0);
    put_u16(b, kReceiverTemplate);
    put_u16(b, 3);
    put_u16(b, 0);
    put_field(b, kReceiverCallsign, kVariable);
    put_field(b, kReceiverLocator, kVariable);
    put_field(b, kDecodingSoftware, kVariable);
    pad_set(b, start);
    // The senders: a template (set 2) of seven fields.
    start = b.size();
    put_u16(b, 2);
    put_u16(b, 0);
    put_u16(b, kSenderTemplate);
    put_u16(b, 7);
    put_field(b, kSenderCallsign, kVariable);
    put_field(b, kFrequency, 4);
    put_field(b, kSnr, 1);
    put_field(b, kMode, kVariable);
    put_field(b, kSenderLocator, kVariable);
    put_field(b, kInformationSource, 1);
    put_u16(b, kFlowStartSeconds);
    put_u16(b, 4);
    pad_set(b, start);
}

size_t text_bytes(const std::string& s) { return (s.size() < 255 ? 1 : 3) + s.size(); }

// Whether the process that claimed a batch (its pid in the owner's high
// bits) is gone.
bool owner_gone(int64_t owner)
{
    const pid_t pid = static_cast<pid_t>(owner >> 32);
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

double system_seconds()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

uint64_t report_seed(const std::string& call, const std::string& locator, double start)
{
    uint64_t h = 0xcbf29ce484222325ULL;
    for (const std::string* s : {&call, &locator}) {
        for (unsigned char c : *s)
            h = (h ^ c) * 0x100000001b3ULL;
        h = (h ^ 0xff) * 0x100000001b3ULL;
    }
    return h ^ static_cast<uint64_t>(static_cast<int64_t>(std::floor(start)));
}

size_t Reporter::record_bytes(const SpoolRow& r)
{
    return text_bytes(r.call) + 4 + 1 + text_bytes(r.mode) + text_bytes(r.locator) + 1 + 4;
}

double Reporter::jitter()
{
    return static_cast<double>(splitmix(rng_) >> 11) * (1.0 / 9007199254740992.0) * kJitter;
}

bool Reporter::open(const ReportOptions& opt, StationDb& spool, Clock clock, std::string& err)
{
    if (opt.my_call.empty() || opt.my_locator.empty()) {
        err = "reports need the own callsign and locator (--my-call, --my-locator)";
        return false;
    }
    opt_ = opt;
    spool_ = &spool;
    clock_ = clock ? std::move(clock) : Clock(system_seconds);
    if (!sock_.connect(opt.host, opt.port, err)) {
        err = "report " + err;
        return false;
    }
    rng_ = opt.seed;
    // The owner token: this process's id above a random part, so that the
    // next run can tell a dead run's batches from a live one's.
    owner_ = (static_cast<int64_t>(::getpid()) << 32) |
             static_cast<int64_t>(splitmix(rng_) & 0xffffffff);
    // The observation domain stays with the spool, so that a batch sent
    // again by a later run carries the domain it was numbered in.
    domain_ = static_cast<uint32_t>(
        spool.meta("report_domain", static_cast<int64_t>(splitmix(rng_) & 0x7fffffff)));
    if (!spool.adopt_batches(owner_gone, owner_, err))
        return false;
    start_ = clock_();
    next_send_ = start_ + jitter();
    return true;
}

bool Reporter::wants(const Spot& s)
{
    if (std::isnan(s.rf_hz) || s.rf_hz < 0 || s.rf_hz > 4294967295.0) {
        ++stats_.skipped_no_rf;
        return false;
    }
    if (spool_->queued_since(s.call, clock_() - kCallInterval)) {
        ++stats_.skipped_call;
        return false;
    }
    return true;
}

bool Reporter::add(const Spot& s, std::string& err)
{
    if (!wants(s))
        return true;
    return spool_->spool_only(s, clock_(), err);
}

std::vector<uint8_t> Reporter::datagram(const Batch& batch, bool templates) const
{
    std::vector<uint8_t> b;
    put_u16(b, 10);  // IPFIX
    put_u16(b, 0);
    put_u32(b, batch.export_time);
    put_u32(b, batch.seq);
    put_u32(b, domain_);
    if (templates)
        put_templates(b);
    size_t start = b.size();
    put_u16(b, kReceiverTemplate);
    put_u16(b, 0);
    put_text(b, opt_.my_call);
    put_text(b, opt_.my_locator);
    put_text(b, opt_.software);
    pad_set(b, start);
    start = b.size();
    put_u16(b, kSenderTemplate);
    put_u16(b, 0);
    for (const auto& r : batch.rows) {
        put_text(b, r.call);
        put_u32(b, static_cast<uint32_t>(std::llround(r.rf_hz)));
        put_u8(b, static_cast<uint8_t>(static_cast<int8_t>(std::clamp(r.snr, -128, 127))));
        put_text(b, r.mode);
        put_text(b, r.locator);
        put_u8(b, kAutomatic);
        put_u32(b, static_cast<uint32_t>(static_cast<int64_t>(std::floor(r.utc))));
    }
    pad_set(b, start);
    set_u16(b, 2, static_cast<uint16_t>(b.size()));
    return b;
}

bool Reporter::send_due(std::string& err)
{
    const double now = clock_();
    // Room for the records once the header, both templates and the
    // receiver record are in, with the padding of each set.
    Batch empty;
    const size_t fixed = datagram(empty, true).size() + 3;
    Batch b;
    if (!spool_->next_batch(owner_, now, now - 2 * (kReportInterval + kJitter),
                            kMaxDatagram - fixed, record_bytes, b, err))
        return false;
    const bool templates = attempts_ < 3 || now - last_templates_ >= kTemplateInterval;
    ++attempts_;
    last_attempt_ = now;
    next_send_ = now + kReportInterval + jitter();
    if (templates)
        last_templates_ = now;
    std::string why;
    if (!sock_.send(datagram(b, templates), why)) {
        ++stats_.failures;
        err = "report: " + why;
        return false;
    }
    if (opt_.after_send)
        opt_.after_send();
    ++stats_.datagrams;
    stats_.records += static_cast<int64_t>(b.rows.size());
    return spool_->mark_sent(b.id, err);
}

bool Reporter::tick(std::string& err)
{
    err.clear();
    if (clock_() < next_send_)
        return false;
    return send_due(err);
}

bool Reporter::finish(std::string& err)
{
    err.clear();
    if (last_attempt_ >= 0 && clock_() - last_attempt_ < kReportInterval)
        return false;
    return send_due(err);
}

}  // namespace station
