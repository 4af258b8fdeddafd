#pragma once
// A UDP socket connected to HOST:PORT: one source port for all its
// datagrams, and errors of the peer (port unreachable) seen by the sender.
#include <cstdint>
#include <string>
#include <vector>

namespace station {

class UdpSocket {
public:
    UdpSocket() = default;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    // host: a numeric address or a name (resolved here, once). false with err.
    bool connect(const std::string& host, uint16_t port, std::string& err);
    // Sends one datagram; false with err when the send failed or the peer
    // answered it with an error (checked right after the send: on a local
    // or near peer the answer is already in).
    bool send(const std::vector<uint8_t>& datagram, std::string& err);
    uint16_t local_port() const;
    bool is_open() const { return fd_ >= 0; }
    void close();

private:
    int fd_ = -1;
};

// "HOST[:PORT]" into host and port (port unchanged when absent; "[v6]:port"
// for IPv6). false when the port is not 1 to 65535.
bool split_host_port(const std::string& text, std::string& host, uint16_t& port);

}  // namespace station
