#pragma once
// Decodes for logging and mapping programs, as the UDP messages that WSJT-X
// defines in its NetworkMessage.hpp: QDataStream big-endian, magic
// 0xadbccbda, schema 3. Sent: Heartbeat (at open and every 15 s), Status (at
// open), Decode (per spot) and Close (at close).
//
// Field types on the wire: quint32/qint32/quint64 big-endian, bool one byte,
// text as a quint32 byte count and UTF-8 bytes (0xffffffff for null), QTime
// as quint32 milliseconds since midnight, double as IEEE 754 big-endian.
#include <cstdint>
#include <string>
#include <vector>

#include "station/pskreport.h"
#include "station/spot.h"
#include "station/udpsock.h"

namespace station {

constexpr uint32_t kWsjtxMagic = 0xadbccbda;
constexpr uint32_t kWsjtxSchema = 3;
constexpr uint16_t kWsjtxPort = 2237;
constexpr double kHeartbeatInterval = 15.0;

enum WsjtxType : uint32_t {
    kHeartbeat = 0,
    kStatus = 1,
    kDecode = 2,
    kClose = 6,
};

struct LoggerOptions {
    std::string host;
    uint16_t port = kWsjtxPort;
    std::string id = "KAVRO";  // the client's unique key
    std::string version = "1.0.0";
    std::string my_call, my_locator;
    double dial_hz = 0.0;  // 0 without a dial
    std::string mode;      // the Status mode text, e.g. "OPERA"
    bool off_air = false;  // decodes of a recording
};

class LoggerUdp {
public:
    // Connects and sends Heartbeat and Status. false with err.
    bool open(const LoggerOptions& opt, Clock clock, std::string& err);
    void decode(const Spot& spot);
    // A Heartbeat when 15 s have passed since the last.
    void tick();
    // Close, once.
    void close();
    int64_t sent() const { return sent_; }
    int64_t failures() const { return failures_; }

    // The messages (exposed for the tests).
    std::vector<uint8_t> heartbeat() const;
    std::vector<uint8_t> status() const;
    std::vector<uint8_t> decode_message(const Spot& spot) const;
    std::vector<uint8_t> close_message() const;

private:
    std::vector<uint8_t> header(WsjtxType type) const;
    void send(const std::vector<uint8_t>& d);

    LoggerOptions opt_;
    Clock clock_;
    UdpSocket sock_;
    double last_heartbeat_ = 0;
    int64_t sent_ = 0, failures_ = 0;
    bool closed_ = false;
};

}  // namespace station
