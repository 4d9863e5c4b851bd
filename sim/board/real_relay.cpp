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

// Length of the line that starts at `pos` without its CR LF (or LF).
size_t line_length(const std::string& rx, size_t pos, size_t nl)
{
    size_t len = nl - pos;
    if (len > 0 && rx[nl - 1] == '\r')
        --len;
    return len;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the line rx[pos, pos + len) ends a reply: "ddd" alone or "ddd " and text.
bool final_line(const std::string& rx, size_t pos, size_t len)
{
    return len >= 3 && is_digit(rx[pos]) && is_digit(rx[pos + 1]) && is_digit(rx[pos + 2]) &&
           (len == 3 || rx[pos + 3] == ' ');
}

// Length of the first complete reply in `rx`, up to and with its final line; 0 while that
// line has not come whole. Whatever comes before it (continuation lines, garbage, NUL
// bytes, text without a code) belongs to the reply.
size_t complete_reply(const std::string& rx)
{
    size_t pos = 0;
    while (pos < rx.size()) {
        const size_t nl = rx.find('\n', pos);
        if (nl == std::string::npos)
            return 0;
        const bool last = final_line(rx, pos, line_length(rx, pos, nl));
        pos = nl + 1;
        if (last)
            return pos;
    }
    return 0;
}

// The code of a reply's final line ("354"); empty when it has none (cut by a close, silence).
std::string final_code(const std::string& reply)
{
    if (reply.size() < 2 || reply.back() != '\n')
        return std::string();
    const size_t nl = reply.size() - 1;
    const size_t before = reply.rfind('\n', nl - 1);
    const size_t pos = before == std::string::npos ? 0 : before + 1;
    return final_line(reply, pos, line_length(reply, pos, nl)) ? reply.substr(pos, 3) : std::string();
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

bool RealRelayBridge::receive_more(int ms)
{
    if (fd_ < 0 || eof_ || !wait_readable(ms))
        return false;
    for (;;) {
        char buf[4096];
        const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // A reset counts as a close: what the server sent before it has been read.
        if (got <= 0)
            eof_ = true;
        else
            rx_.append(buf, static_cast<size_t>(got));
        return true;
    }
}

std::string RealRelayBridge::take(size_t n)
{
    std::string bytes = rx_.substr(0, n);
    rx_.erase(0, n);
    return bytes;
}

std::string RealRelayBridge::read_reply()
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(wall_limit_ms_);
    for (;;) {
        if (const size_t n = complete_reply(rx_); n > 0)
            return take(n);
        // Closed mid-reply: what came is delivered, then the close.
        if (fd_ < 0 || eof_)
            return take(rx_.size());
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !receive_more(static_cast<int>(left)))
            break;
    }
    ++silent_;
    return take(rx_.size());
}

void RealRelayBridge::await_close()
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(wall_limit_ms_);
    while (!eof_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !receive_more(static_cast<int>(left)))
            return;
    }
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
    // A server that has closed refuses the bytes; that close is read, in its place in the
    // server's bytes, at the next awaited reply, never here: whether the refusal comes at
    // once depends on the machine's timing.
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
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
        const std::string code = final_code(reply);
        if (code == "354")
            in_data_ = true;
        if (code == "221" || code == "421") {
            // The server closes after these: wait for it, so the close is reported in order,
            // with whatever the server sent before it.
            await_close();
            if (eof_)
                reply += take(rx_.size());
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
