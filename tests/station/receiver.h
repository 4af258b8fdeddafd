#pragma once
// Test side of the station's datagrams: a UDP receiver on 127.0.0.1, a
// big-endian reader, and a collector that parses IPFIX messages against the
// templates it has been sent, as PSK Reporter's collector would.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace stationtest {

class Receiver {
public:
    // port 0: any free port.
    explicit Receiver(uint16_t port = 0)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
        int big = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Receiver()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    uint16_t port() const { return port_; }
    // The next datagram, or an empty one after timeout_ms; from_port gets
    // the sender's port.
    std::vector<uint8_t> next(int timeout_ms = 500, uint16_t* from_port = nullptr)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return {};
        std::vector<uint8_t> b(65536);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (from_port)
            *from_port = ntohs(from.sin_port);
        return b;
    }
    // Every datagram waiting now (bounded).
    std::vector<std::vector<uint8_t>> drain(int timeout_ms = 100)
    {
        std::vector<std::vector<uint8_t>> all;
        for (int i = 0; i < 100000; ++i) {
            auto d = next(timeout_ms);
            if (d.empty())
                break;
            all.push_back(std::move(d));
        }
        return all;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Reads big-endian fields; a read past the end fails the test and gives 0.
class Reader {
public:
    explicit Reader(const std::vector<uint8_t>& b, size_t pos = 0, size_t end = SIZE_MAX)
        : b_(&b), pos_(pos), end_(std::min(end, b.size()))
    {
    }
    bool more() const { return pos_ < end_; }
    size_t pos() const { return pos_; }
    size_t left() const { return end_ - pos_; }
    uint64_t uint(int bytes)
    {
        if (left() < static_cast<size_t>(bytes)) {
            ADD_FAILURE() << "read of " << bytes << " bytes at " << pos_ << " past " << end_;
            pos_ = end_;
            return 0;
        }
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v = (v << 8) | (*b_)[pos_++];
        return v;
    }
    uint8_t u8() { return static_cast<uint8_t>(uint(1)); }
    uint16_t u16() { return static_cast<uint16_t>(uint(2)); }
    uint32_t u32() { return static_cast<uint32_t>(uint(4)); }
    uint64_t u64() { return uint(8); }
    double f64()
    {
        const uint64_t u = u64();
        double d;
        std::memcpy(&d, &u, sizeof d);
        return d;
    }
    std::string bytes(size_t n)
    {
        if (left() < n) {
            ADD_FAILURE() << "text of " << n << " bytes at " << pos_ << " past " << end_;
            pos_ = end_;
            return "";
        }
        std::string s(b_->begin() + static_cast<long>(pos_),
                      b_->begin() + static_cast<long>(pos_ + n));
        pos_ += n;
        return s;
    }
    // QDataStream QByteArray/utf8: quint32 count, 0xffffffff for null.
    std::string qtext(bool* null = nullptr)
    {
        const uint32_t n = u32();
        if (null)
            *null = n == 0xffffffff;
        return n == 0xffffffff ? "" : bytes(n);
    }
    // IPFIX variable length: one byte, or 255 and two more.
    std::string vtext()
    {
        size_t n = u8();
        if (n == 255)
            n = u16();
        return bytes(n);
    }

private:
    const std::vector<uint8_t>* b_;
    size_t pos_, end_;
};

// One field of a template: element id (without the enterprise bit), length
// (0xffff: variable) and enterprise number (0: IANA).
struct Field {
    uint16_t id;
    uint16_t length;
    uint32_t enterprise;
};

// A data record: the value of each field, numbers as text in decimal.
using Record = std::map<std::string, std::string>;

struct Message {
    uint32_t export_time = 0, seq = 0, domain = 0;
    bool had_templates = false;
    std::map<uint16_t, std::vector<Record>> data;  // by template id
};

// Parses IPFIX messages, keeping the templates from one message to the next.
class Collector {
public:
    std::map<uint16_t, std::vector<Field>> templates;
    std::map<uint16_t, int> scope;  // options templates: scope field count

    static std::string key(const Field& f)
    {
        return (f.enterprise ? std::to_string(f.enterprise) + "." : "") + std::to_string(f.id);
    }

    Message parse(const std::vector<uint8_t>& d)
    {
        Message m;
        Reader r(d);
        EXPECT_EQ(r.u16(), 10u) << "IPFIX version";
        EXPECT_EQ(r.u16(), d.size()) << "message length";
        m.export_time = r.u32();
        m.seq = r.u32();
        m.domain = r.u32();
        while (r.more()) {
            const size_t start = r.pos();
            const uint16_t set = r.u16();
            const uint16_t len = r.u16();
            EXPECT_GE(len, 4u);
            EXPECT_EQ(len % 4, 0u) << "set " << set << " padded to 4 bytes";
            EXPECT_LE(start + len, d.size());
            const size_t end = start + len;
            Reader s(d, r.pos(), end);
            if (set == 2 || set == 3) {
                m.had_templates = true;
                while (s.left() >= 4) {
                    const uint16_t id = s.u16();
                    const uint16_t count = s.u16();
                    if (id == 0)
                        break;  // padding
                    scope[id] = set == 3 ? s.u16() : 0;
                    std::vector<Field> fields;
                    for (int i = 0; i < count; ++i) {
                        Field f{s.u16(), s.u16(), 0};
                        if (f.id & 0x8000) {
                            f.id &= 0x7fff;
                            f.enterprise = s.u32();
                        }
                        fields.push_back(f);
                    }
                    templates[id] = fields;
                }
            } else {
                EXPECT_TRUE(templates.count(set)) << "data set " << set << " before its template";
                const auto& fields = templates[set];
                while (!fields.empty() && s.left() > 0) {
                    // What is left below the smallest record is padding.
                    const size_t before = s.pos();
                    if (s.left() < 4 && s.uint(static_cast<int>(s.left())) == 0)
                        break;
                    Reader t(d, before, end);
                    Record rec;
                    for (const Field& f : fields) {
                        if (f.length == 0xffff)
                            rec[key(f)] = t.vtext();
                        else
                            rec[key(f)] = std::to_string(t.uint(f.length));
                    }
                    s = Reader(d, t.pos(), end);
                    m.data[set].push_back(rec);
                }
            }
            r = Reader(d, end);
        }
        return m;
    }
};

}  // namespace stationtest
