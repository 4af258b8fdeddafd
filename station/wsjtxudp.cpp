#include "station/wsjtxudp.h"

#include <cmath>

#include "station/bytes.h"

namespace station {

namespace {

void put_utf8(std::vector<uint8_t>& b, const std::string& s)
{
    put_u32(b, static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

void put_bool(std::vector<uint8_t>& b, bool v) { put_u8(b, v ? 1 : 0); }

}  // namespace

bool LoggerUdp::open(const LoggerOptions& opt, Clock clock, std::string& err)
{
    opt_ = opt;
    clock_ = clock ? std::move(clock) : Clock(system_seconds);
    if (!sock_.connect(opt.host, opt.port, err)) {
        err = "udp " + err;
        return false;
    }
    last_heartbeat_ = clock_();
    send(heartbeat());
    send(status());
    return true;
}

std::vector<uint8_t> LoggerUdp::header(WsjtxType type) const
{
    std::vector<uint8_t> b;
    put_u32(b, kWsjtxMagic);
    put_u32(b, kWsjtxSchema);
    put_u32(b, type);
    put_utf8(b, opt_.id);
    return b;
}

std::vector<uint8_t> LoggerUdp::heartbeat() const
{
    auto b = header(kHeartbeat);
    put_u32(b, kWsjtxSchema);  // the highest schema this client speaks
    put_utf8(b, opt_.version);
    put_utf8(b, "");  // revision
    return b;
}

std::vector<uint8_t> LoggerUdp::status() const
{
    auto b = header(kStatus);
    put_u64(b, static_cast<uint64_t>(std::llround(opt_.dial_hz)));
    put_utf8(b, opt_.mode);
    put_utf8(b, "");         // DX call
    put_utf8(b, "");         // report
    put_utf8(b, opt_.mode);  // Tx mode
    put_bool(b, false);      // Tx enabled
    put_bool(b, false);      // transmitting
    put_bool(b, true);       // decoding
    put_u32(b, 0);           // Rx DF
    put_u32(b, 0);           // Tx DF
    put_utf8(b, opt_.my_call);
    put_utf8(b, opt_.my_locator);
    put_utf8(b, "");         // DX grid
    put_bool(b, false);      // Tx watchdog
    put_utf8(b, "");         // sub-mode
    put_bool(b, false);      // fast mode
    put_u8(b, 0);            // special operation mode: none
    put_u32(b, 0xffffffff);  // frequency tolerance: not given
    put_u32(b, 0xffffffff);  // T/R period: not given
    put_utf8(b, "");         // configuration name
    put_utf8(b, "");         // Tx message
    return b;
}

std::vector<uint8_t> LoggerUdp::decode_message(const Spot& s) const
{
    auto b = header(kDecode);
    put_bool(b, true);  // new
    // The time field holds whole seconds of the frame start and the time
    // offset the rest, so that time + offset is the frame start.
    const double day = std::fmod(std::floor(s.utc), 86400.0);
    put_u32(b, static_cast<uint32_t>(day) * 1000u);
    put_u32(b, static_cast<uint32_t>(static_cast<int32_t>(std::lround(s.snr))));
    put_f64(b, s.utc - std::floor(s.utc));
    // An I/Q offset below the centre cannot be sent as quint32: 0 then.
    put_u32(b, s.freq_hz > 0 ? static_cast<uint32_t>(std::lround(s.freq_hz)) : 0u);
    put_utf8(b, s.protocol);
    put_utf8(b, s.locator.empty() ? s.call : s.call + " " + s.locator);
    put_bool(b, false);  // low confidence
    put_bool(b, opt_.off_air);
    return b;
}

std::vector<uint8_t> LoggerUdp::close_message() const { return header(kClose); }

void LoggerUdp::send(const std::vector<uint8_t>& d)
{
    std::string why;
    // A logger that is not running is no fault of the decoder: counted only.
    if (sock_.send(d, why))
        ++sent_;
    else
        ++failures_;
}

void LoggerUdp::decode(const Spot& spot) { send(decode_message(spot)); }

void LoggerUdp::tick()
{
    const double now = clock_();
    if (now - last_heartbeat_ < kHeartbeatInterval)
        return;
    last_heartbeat_ = now;
    send(heartbeat());
}

void LoggerUdp::close()
{
    if (closed_ || !sock_.is_open())
        return;
    closed_ = true;
    send(close_message());
    sock_.close();
}

}  // namespace station
