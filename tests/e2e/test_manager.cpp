// The tests' own session manager (NSM): a socket on loopback that speaks
// OSC through liblo, reads what the program sends and answers as the test
// says, including the ways a manager can misbehave.
#include "test_manager.h"

#include <lo/lo.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// liblo leaves an integer where it lies in the message: at any address.
int32_t int_at(lo_arg *arg) {
    int32_t value;
    memcpy(&value, arg, sizeof value);
    return value;
}

} // namespace

TestManager::TestManager() { sock = loopback_udp_socket(port, SOCK_CLOEXEC); }

TestManager::~TestManager() { close_socket(); }

std::string TestManager::url() const { return loopback_url(port); }

bool TestManager::receive(OscMessage &m, Child &prog, std::chrono::milliseconds timeout) {
    bool got = false;
    auto take = [&] {
        char data[65536];
        sockaddr_in from{};
        socklen_t size = sizeof from;
        ssize_t n = recvfrom(sock, data, sizeof data, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&from), &size);
        if (n <= 0) return false;
        client = from;
        heard = true;
        int result = 0;
        lo_message msg = lo_message_deserialise(data, n, &result);
        if (!msg) return false;
        m.path = lo_get_path(data, n);
        m.types = lo_message_get_types(msg);
        m.args.clear();
        lo_arg **argv = lo_message_get_argv(msg);
        for (size_t i = 0; i < m.types.size(); ++i)
            m.args.push_back(m.types[i] == 's'   ? std::string(reinterpret_cast<char *>(argv[i]))
                             : m.types[i] == 'i' ? std::to_string(int_at(argv[i]))
                                                 : std::string("?"));
        lo_message_free(msg);
        return true;
    };
    auto taken = [&] { return got = got || take(); };
    read_until(prog, taken, timeout);
    // What the program wrote before it sent the message is in its pipes by
    // now, but the message can be taken before they are read: read them too,
    // so that the test sees both in the order the program made them.
    if (got) keep_reading(prog, 1ms);
    return got;
}

void TestManager::send(const std::string &path, const std::vector<OscArg> &args) {
    std::string bytes = osc_datagram(path.c_str(), args);
    sendto(sock, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&client),
           sizeof client);
}

void TestManager::send_from_elsewhere(const std::string &path, const std::vector<OscArg> &args) {
    unsigned other_port;
    int other = loopback_udp_socket(other_port, SOCK_CLOEXEC);
    std::string bytes = osc_datagram(path.c_str(), args);
    sendto(other, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&client),
           sizeof client);
    close(other);
}

void TestManager::send_bytes(const std::string &bytes) {
    sendto(sock, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&client),
           sizeof client);
}

void TestManager::close_socket() {
    if (sock >= 0) close(sock);
    sock = -1;
}

std::string nsm_url_env(const std::string &url) { return "NSM_URL=" + url; }
