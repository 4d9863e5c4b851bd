// A real SMTP server on loopback as the module's relay: the module's TCP client
// reaches it through a POSIX socket.
//
// Virtual time never depends on the machine's speed. Whenever the module's data
// leaves the server owing a reply (each command line, each AUTH response, the dot
// after the message; not the message lines), the simulation blocks in wall time
// until the reply has come whole, and delivers it into the module `reply_delay`
// cycles after the virtual time at which its request went out. A reply ends with its
// final line ("ddd" or "ddd ...", after any "ddd-..." lines); whatever comes before
// that line (garbage, NUL bytes, text without a code) is part of it, and what comes
// after it waits for the next reply. A server that closes ends the reply with what
// it sent, and the module hears of the close right after. Only a server that sends
// nothing more for `wall_limit_ms` (silent) makes wall time matter: then what came
// is delivered, and no close. A close while the module sends message lines is read
// at the reply to the final dot, as every other byte in the server's order.
// The connect and the greeting work the same way. After a "221" or "421" the bridge
// waits for the server to close and reports the close after the reply.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>

#include "sim/board/wifly_module.h"

namespace sim {

class RealRelayBridge final : public RelayEndpoint {
public:
    // `server_port`: the real server's port on 127.0.0.1. The module reaches it by
    // the relay's name and port of the build settings, unless set_address() says else.
    explicit RealRelayBridge(uint16_t server_port);
    ~RealRelayBridge() override;
    RealRelayBridge(const RealRelayBridge&) = delete;
    RealRelayBridge& operator=(const RealRelayBridge&) = delete;

    void set_address(std::string host_name, uint16_t port);
    void set_wall_limit_ms(int ms) { wall_limit_ms_ = ms; }
    void set_reply_delay(uint64_t cycles) { reply_delay_ = cycles; }

    // Replies that never came complete within the wall-clock limit.
    unsigned silent_replies() const { return silent_; }
    bool connection_open() const { return fd_ >= 0; }

    static constexpr const char* kAddress = "192.168.1.21";
    static constexpr uint64_t kReplyDelay = 300'000;  // 3 ms

    // RelayEndpoint
    std::string resolve(std::string_view name) override;
    bool connect(std::string_view address, uint16_t port, RelayLink& link) override;
    void send(std::string_view bytes) override;
    void close() override;

private:
    // Reads one awaited reply: up to and with its final line; or all that came before the
    // server's close (then eof_ is set) or before the wall-clock limit (a silent server).
    std::string read_reply();
    bool wait_readable(int ms);
    // Appends what the server sends next to rx_, or notes its close; false when nothing
    // came within `ms` or the connection is already closed.
    bool receive_more(int ms);
    // The first `n` bytes of rx_, removed from it.
    std::string take(size_t n);
    // Reads until the server closes, at most the wall-clock limit.
    void await_close();
    void deliver(std::string reply);
    void drop();

    uint16_t server_port_;
    std::string host_name_;
    uint16_t port_;
    int wall_limit_ms_ = 30'000;
    uint64_t reply_delay_ = kReplyDelay;

    int fd_ = -1;
    bool eof_ = false;
    RelayLink* link_ = nullptr;
    unsigned session_ = 0;     // events of an earlier connection are void
    std::string rx_;           // bytes from the server not handed out yet
    std::string client_line_;  // the module's current line towards the server
    bool in_data_ = false;     // the server is taking message lines
    unsigned silent_ = 0;
};

namespace wifly {

// Points the board's module at a real SMTP server on 127.0.0.1:`server_port` (for
// corvane-sim and end-to-end scenarios); the built-in relay stays idle from then on.
RealRelayBridge& use_real_relay(uint16_t server_port);

}  // namespace wifly

}  // namespace sim
