#include "sim/board/real_relay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "corvane_settings.h"
#include "sim/core/events.h"

namespace sim {
namespace {

// Length of the first complete reply in `rx`, 0 while it is still incomplete.
size_t complete_reply(const std::string& rx)
{
    size_t pos = 0;
    while (pos < rx.size()) {
        const size_t nl = rx.find('\n', pos);
        if (nl == std::string::npos)
            return 0;
        const size_t len = nl - pos;  // the line without its LF
        const bool continued = len >= 4 && rx[pos + 3] == '-';
        pos = nl + 1;
        if (!continued)
            return pos;
    }
    return 0;
}

}  // namespace

RealRelayBridge::RealRelayBridge(uint16_t server_port)
    : server_port_(server_port), host_name_(SMTP_HOST_TEXT), port_(SMTP_PORT)
{
}

RealRelayBridge::~RealRelayBridge() { drop(); }

void RealRelayBridge::set_address(std::string host_name, uint16_t port)
{
    host_name_ = std::move(host_name);
    port_ = port;
}

std::string RealRelayBridge::resolve(std::string_view name)
{
    return name.size() == host_name_.size() && strncasecmp(name.data(), host_name_.data(), name.size()) == 0
               ? std::string(kAddress)
               : std::string();
}

bool RealRelayBridge::connect(std::string_view address, uint16_t port, RelayLink& link)
{
    if (address != kAddress || port != port_)
        return false;
    drop();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(server_port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    link_ = &link;
    deliver(read_reply());
    return true;
}

void RealRelayBridge::close() { drop(); }

void RealRelayBridge::drop()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    eof_ = false;
    link_ = nullptr;
    ++session_;
    rx_.clear();
    client_line_.clear();
    in_data_ = false;
}

bool RealRelayBridge::wait_readable(int ms)
{
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, ms);
        if (n >= 0)
            return n > 0;
        if (errno != EINTR)
            return false;
    }
}

std::string RealRelayBridge::read_reply()
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(wall_limit_ms_);
    for (;;) {
        if (const size_t n = complete_reply(rx_); n > 0) {
            std::string reply = rx_.substr(0, n);
            rx_.erase(0, n);
            return reply;
        }
        if (fd_ < 0 || eof_)
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !wait_readable(static_cast<int>(left)))
            break;
        char buf[4096];
        const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        if (got <= 0) {
            if (got < 0 && errno == EINTR)
                continue;
            eof_ = true;
            break;
        }
        rx_.append(buf, static_cast<size_t>(got));
    }
    ++silent_;
    return std::string();
}

void RealRelayBridge::deliver(std::string reply)
{
    const unsigned session = session_;
    if (!reply.empty())
        schedule_in(reply_delay_, [this, session, reply = std::move(reply)] {
            if (session == session_ && link_)
                link_->relay_bytes(reply);
        });
    if (!eof_)
        return;
    // The server has closed: the module hears of it after the last reply.
    schedule_in(reply_delay_, [this, session] {
        if (session != session_ || !link_)
            return;
        RelayLink* link = link_;
        drop();
        link->relay_closed();
    });
}

void RealRelayBridge::send(std::string_view bytes)
{
    if (fd_ < 0 || eof_)
        return;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            eof_ = true;
            deliver(std::string());
            return;
        }
        done += static_cast<size_t>(n);
    }
    for (const char c : bytes) {
        client_line_ += c;
        if (c != '\n')
            continue;
        std::string line = std::move(client_line_);
        client_line_.clear();
        line.pop_back();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (in_data_) {
            if (line != ".")
                continue;  // message lines get no reply
            in_data_ = false;
        }
        std::string reply = read_reply();
        const std::string code = reply.substr(0, 3);
        if (code == "354")
            in_data_ = true;
        if (code == "221" || code == "421") {
            // The server closes after these: wait for it, so the close is reported in order.
            while (!eof_ && fd_ >= 0 && wait_readable(wall_limit_ms_)) {
                char buf[512];
                const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    eof_ = true;
                else
                    rx_.append(buf, static_cast<size_t>(got));
            }
        }
        deliver(std::move(reply));
        if (eof_)
            return;
    }
}

namespace wifly {

RealRelayBridge& use_real_relay(uint16_t server_port)
{
    static std::unique_ptr<RealRelayBridge> bridge;
    module().set_endpoint(nullptr);
    bridge = std::make_unique<RealRelayBridge>(server_port);
    module().set_endpoint(bridge.get());
    return *bridge;
}

}  // namespace wifly

}  // namespace sim
