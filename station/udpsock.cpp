#include "station/udpsock.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace station {

UdpSocket::~UdpSocket() { close(); }

void UdpSocket::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool UdpSocket::connect(const std::string& host, uint16_t port, std::string& err)
{
    close();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        err = host + ": " + gai_strerror(rc);
        return false;
    }
    int e = 0;
    for (addrinfo* a = res; a; a = a->ai_next) {
        fd_ = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd_ < 0) {
            e = errno;
            continue;
        }
        if (::connect(fd_, a->ai_addr, a->ai_addrlen) == 0)
            break;
        e = errno;
        close();
    }
    freeaddrinfo(res);
    if (fd_ < 0) {
        err = host + ":" + service + ": " + std::strerror(e);
        return false;
    }
    return true;
}

namespace {

int pending_error(int fd)
{
    int e = 0;
    socklen_t len = sizeof e;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0)
        return errno;
    return e;
}

}  // namespace

bool UdpSocket::send(const std::vector<uint8_t>& d, std::string& err)
{
    if (fd_ < 0) {
        err = "not connected";
        return false;
    }
    // An error left by an earlier datagram belongs to that one: clear it.
    pending_error(fd_);
    ssize_t n;
    do {
        n = ::send(fd_, d.data(), d.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    int e = n < 0 ? errno : pending_error(fd_);
    if (e == 0 && n != static_cast<ssize_t>(d.size()))
        e = EMSGSIZE;
    if (e != 0) {
        err = std::strerror(e);
        return false;
    }
    return true;
}

uint16_t UdpSocket::local_port() const
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return 0;
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

bool split_host_port(const std::string& text, std::string& host, uint16_t& port)
{
    std::string rest;
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos)
            return false;
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
    } else {
        const auto colon = text.rfind(':');
        host = text.substr(0, colon);
        rest = colon == std::string::npos ? "" : text.substr(colon);
    }
    if (host.empty())
        return false;
    if (rest.empty())
        return true;
    if (rest[0] != ':' || rest.size() < 2)
        return false;
    char* end = nullptr;
    const long p = std::strtol(rest.c_str() + 1, &end, 10);
    if (*end != '\0' || p < 1 || p > 65535)
        return false;
    port = static_cast<uint16_t>(p);
    return true;
}

}  // namespace station
