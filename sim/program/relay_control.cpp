#include "sim/program/relay_control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>

#include "sim/board/real_relay.h"
#include "sim/board/smtp_relay.h"
#include "sim/board/wifly_module.h"

namespace sim::program {
namespace {

constexpr unsigned kTcpListen = 0x0A;  // a socket's state in the kernel's table

// Whether something listens on the loopback port (checked once, before the run). The
// kernel's table of TCP sockets tells without connecting: a connection would be the
// server's first session, and a server that counts its sessions (the chaos relay) would
// spend one on the check. Where the table cannot be read, a connection tells.
bool listening(uint16_t port)
{
    if (FILE* table = fopen("/proc/net/tcp", "re")) {
        bool found = false;
        char line[256];
        while (!found && fgets(line, sizeof line, table)) {
            unsigned address = 0;
            unsigned local_port = 0;
            unsigned state = 0;
            // "  0: 0100007F:0A1B 00000000:0000 0A ...": the address as the kernel holds it.
            if (sscanf(line, " %*u: %x:%x %*x:%*x %x", &address, &local_port, &state) == 3)
                found = state == kTcpListen && local_port == port &&
                        (address == INADDR_ANY || ntohl(address) == INADDR_LOOPBACK);
        }
        fclose(table);
        return found;
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

bool relay_condition(std::string_view condition)
{
    using C = sim::SmtpRelay::Condition;
    struct Word {
        std::string_view word;
        C condition;
    };
    static constexpr Word kWords[] = {
        {"accept", C::Accept},
        {"reject", C::RefuseRecipient},  // the mail is refused: 550 to its recipient
        {"refuse-recipient", C::RefuseRecipient},
        {"refuse-login", C::RefuseLogin},
        {"down", C::Unreachable},
        {"slow", C::Slow},
        {"refuse-hello", C::RefuseHello},
        {"refuse-sender", C::RefuseSender},
        {"refuse-data", C::RefuseData},
        {"refuse-message", C::RefuseMessage},
        {"defer-message", C::DeferMessage},
        {"drop", C::DropConnection},
        {"silent-after-data", C::SilentAfterData},
        {"no-auth", C::NoAuth},
        {"auth-without-login", C::AuthWithoutLogin},
        {"no-8bitmime", C::No8BitMime},
    };
    for (const Word& w : kWords) {
        if (w.word == condition) {
            sim::smtp::relay().set_condition(w.condition);
            return true;
        }
    }
    return false;
}

std::string use_real_relay(const std::string& host, uint16_t port, int wait_ms)
{
    if (host != "127.0.0.1" && host != "localhost")
        return "the bridge reaches a server on this machine only (127.0.0.1 or localhost)";
    if (!listening(port))
        return "nothing accepts connections on 127.0.0.1:" + std::to_string(port);
    // Lives to the end of the process: the module keeps a pointer to it.
    static std::unique_ptr<sim::RealRelayBridge> bridge;
    if (!bridge)
        bridge = std::make_unique<sim::RealRelayBridge>(port);
    bridge->set_wall_limit_ms(wait_ms);
    sim::wifly::module().set_endpoint(bridge.get());
    return "";
}

}  // namespace sim::program
