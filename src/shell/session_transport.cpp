// The way to the session manager: the address NSM_URL names, the one socket
// the program talks to it from, and the filter that lets only the manager's
// own datagrams in.
#include "session_transport.h"

#include "error_line.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int sock = -1;
sockaddr_storage manager{};
socklen_t manager_size = 0;
bool manager_here = false; // on this machine: the socket is on loopback

// NSM_URL as "osc.udp://HOST:PORT/" (a path after the port is allowed, an
// IPv6 host in brackets): empty when it is one, else what is wrong with it.
std::string parse_url(const std::string &text, std::string &host, unsigned &port) {
    size_t scheme_end = text.find("://");
    if (scheme_end == std::string::npos) return "not a URL";
    if (text.compare(0, scheme_end, "osc.udp") != 0) return "another protocol than osc.udp";
    size_t at = scheme_end + 3, host_end;
    if (at < text.size() && text[at] == '[') {
        host_end = text.find(']', at);
        if (host_end == std::string::npos) return "no closing bracket after the IPv6 host";
        host = text.substr(at + 1, host_end - at - 1);
        ++host_end;
    } else {
        host_end = text.find_first_of(":/", at);
        if (host_end == std::string::npos) host_end = text.size();
        host = text.substr(at, host_end - at);
    }
    if (host.empty()) return "no host";
    if (host_end >= text.size() || text[host_end] != ':') return "no port";
    size_t digits = host_end + 1, end = text.find('/', digits);
    if (end == std::string::npos) end = text.size();
    std::string number = text.substr(digits, end - digits);
    if (number.empty()) return "no port";
    if (number.size() > 5 || number.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(number) == 0 || std::stoul(number) > 65535)
        return "the port is not a number from 1 to 65535";
    port = static_cast<unsigned>(std::stoul(number));
    return "";
}

bool is_loopback(const sockaddr_storage &a) {
    if (a.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in &>(a).sin_addr.s_addr) >> 24) == 127;
    if (a.ss_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr);
    return false;
}

void set_port(sockaddr_storage &a, unsigned port) {
    if (a.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in &>(a).sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6 &>(a).sin6_port = htons(port);
}

unsigned port_of(const sockaddr_storage &a) {
    return ntohs(a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in &>(a).sin_port
                                        : reinterpret_cast<const sockaddr_in6 &>(a).sin6_port);
}

socklen_t size_of(const sockaddr_storage &a) {
    return a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// This machine's own name, or "localhost": a manager there listens on
// loopback too, whatever the name resolves to, or whether it resolves at
// all (a network namespace may have no name server).
bool names_this_machine(const std::string &host) {
    char own[256] = "";
    gethostname(own, sizeof own - 1);
    return host == "localhost" || host == own;
}

sockaddr_storage loopback(int family) {
    sockaddr_storage a{};
    a.ss_family = family;
    if (family == AF_INET)
        reinterpret_cast<sockaddr_in &>(a).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    else
        reinterpret_cast<sockaddr_in6 &>(a).sin6_addr = in6addr_loopback;
    return a;
}

// Whether the address is one of this machine's: a socket can be bound to it.
bool is_own_address(const sockaddr_storage &a) {
    int probe = socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    sockaddr_storage any = a;
    set_port(any, 0);
    bool own = bind(probe, reinterpret_cast<sockaddr *>(&any), size_of(any)) == 0;
    close(probe);
    return own;
}

// The address of this machine that the kernel would send to `to` from.
bool source_towards(const sockaddr_storage &to, sockaddr_storage &from) {
    int probe = socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    socklen_t size = sizeof from;
    bool found = connect(probe, reinterpret_cast<const sockaddr *>(&to), size_of(to)) == 0 &&
                 getsockname(probe, reinterpret_cast<sockaddr *>(&from), &size) == 0;
    close(probe);
    return found;
}

// A datagram from the manager's own address: its port, and its address or,
// for a manager on this machine, any loopback one (a manager listening on
// every interface answers from the address it was reached on).
bool from_manager(const sockaddr_storage &from) {
    if (from.ss_family != manager.ss_family || port_of(from) != port_of(manager)) return false;
    if (manager_here && is_loopback(from)) return true;
    if (from.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in &>(from).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in &>(manager).sin_addr.s_addr;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6 &>(from).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6 &>(manager).sin6_addr,
                       sizeof(in6_addr)) == 0;
}

} // namespace

std::string open_transport(const char *url) {
    std::string host;
    unsigned port = 0;
    if (std::string wrong = parse_url(url, host, port); !wrong.empty())
        return "NSM_URL \"" + printable(url, 200) + "\" is not a session manager's address (" +
               wrong + ")";
    if (names_this_machine(host)) {
        manager = loopback(AF_INET);
    } else {
        addrinfo hints{};
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo *found = nullptr;
        if (int e = getaddrinfo(host.c_str(), nullptr, &hints, &found); e != 0 || !found)
            return "the host of NSM_URL \"" + printable(url, 200) + "\" cannot be found (" +
                   gai_strerror(e) + ")";
        std::memcpy(&manager, found->ai_addr, found->ai_addrlen);
        freeaddrinfo(found);
    }
    set_port(manager, port);
    manager_size = size_of(manager);
    manager_here = is_loopback(manager) || is_own_address(manager);
    sockaddr_storage own{};
    if (manager_here)
        own = loopback(manager.ss_family);
    else if (!source_towards(manager, own))
        return "no way to the session manager at " + printable(url, 200) + " (" + strerror(errno) +
               ")";
    set_port(own, 0);
    sock = socket(manager.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&own), size_of(own)) != 0) {
        std::string why = strerror(errno);
        if (sock >= 0) close(sock);
        sock = -1;
        return "no socket for the session manager at " + printable(url, 200) + " (" + why + ")";
    }
    return "";
}

void close_transport() {
    if (sock >= 0) close(sock);
    sock = -1;
}

int transport_socket() { return sock; }

bool send_datagram(const void *data, size_t size) {
    return sendto(sock, data, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr *>(&manager), manager_size) >= 0;
}

Arrival receive_datagram(void *data, size_t room, size_t &size) {
    sockaddr_storage from{};
    socklen_t from_size = sizeof from;
    ssize_t got =
        recvfrom(sock, data, room, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &from_size);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Arrival::none;
        if (errno == EINTR) return Arrival::skipped;
        int why = errno;
        close_transport();
        errno = why;
        return Arrival::failed;
    }
    if (!from_manager(from)) return Arrival::skipped;
    size = static_cast<size_t>(got);
    return Arrival::manager;
}
