// The WiFly module on UART3: an RN-171 with firmware 4.41, as the panel sees it
// through its serial line and its reset input (P1.30).
//
// Timeline after the reset input goes high (power-up counts as a release):
//   +250 ms   banner "WiFly Ver 4.41 Build r1057, Jan 17 2014 10:23:54 on RN-171",
//             then "MAC Addr=00:06:66:71:2c:4e"; from here on the module reads input
//   +4500 ms  the auto-join of the stored network: "Auto-Assoc roving1 chan=0
//             mode=NONE FAILED" with factory settings (nothing saved), or the join
//             report when a saved network is in range
// While the input is low the module is held in reset: silent, deaf, connection lost.
//
// Modes: data mode (no connection: input is dropped), command mode, and a TCP
// connection whose data passes both ways in data mode.
//   "$$$"     alone, with 250 ms of silence before the first '$' and after the third,
//             enters command mode: "CMD" is sent once the trailing guard time has
//             passed. Any other byte within the guard makes the '$'s plain data.
//             In command mode the same guarded "$$$" is answered with "CMD" again and
//             the module stays there: its '$'s are neither echoed nor part of the line.
//             '$'s that may start it are held back until the guard decides; when
//             they turn out to be text they are echoed and enter the line then.
//   command   every byte is echoed; a line ends at CR (LF is ignored). Words may be
//             shortened to a unique prefix ("set com remote 0"). In the network name
//             and the pass phrase ("set wlan ssid", "set wlan phrase", "join") each '$'
//             stands for a space. Replies:
//             "\r\nAOK\r\n<4.41> ", "\r\nERR: Bad Args\r\n<4.41> ", "\r\nERR: ?-Cmd\r\n<4.41> ".
//   join      a scan (+250 ms: "Auto-Assoc <ssid> chan=6 mode=WPA2 SCAN OK",
//             "Joining <ssid> now.."), then +550 ms "Associated!", "DHCP: Start" and
//             +900 ms the DHCP lines ("IP=192.168.1.57:2000" ...) and the prompt.
//             A wrong phrase: "Disconn from <ssid> - AUTH-ERR" at +800 ms; an unknown
//             network: "Auto-Assoc <ssid> chan=0 mode=NONE FAILED" at +600 ms.
//   open      "\r\nConnect to <address>:<port>\r\n<4.41> ", then 40 ms later either
//             "*OPEN*" (data mode, connected) or "Connect FAILED\r\n" (still in
//             command mode). It needs the network joined and TCP in "set ip proto".
//             The endpoint is the dns name when "set ip host" is 0, else that address.
//   exit      "\r\nEXIT\r\n", back to data mode (over the connection, if one is open).
//   close     10 ms later "*CLOS*" and the prompt.
//   show t t  the clock: "Time=21:16:53", "UpTime=38 s", "RTC=1337080616" and
//             "Restarts=1", one per line, then the prompt. RTC counts seconds from 0
//             at boot until SNTP sets it to seconds since 1970; Restarts counts the
//             boots after the first (reset pulses, "reboot").
//   set time address <ip>, set time enable <minutes>: SNTP. With both set, the
//             clock is synchronised 100 ms after each join's DHCP lines, then every
//             <minutes>, when the network's time server answers.
//   show net  "SSID=<ssid>", "Chan=<n>", "Assoc=OK" or "Assoc=FAIL", "Auth=WPA2" or
//             "Auth=OPEN", "DHCP=OK" or "DHCP=FAIL", one per line, then the prompt. Assoc
//             is the module's own view: an association its access point forgot shows OK.
// The network's access point (set_access_point) may go down and come back:
//   While it is down no join finds the network: "Auto-Assoc <ssid> chan=0 mode=NONE
//   FAILED", as for an unknown one. Going down it forgets every station, so an
//   association made before carries nothing any more, even once it is back, until the
//   module joins again. Over such an association no name resolves and no connect gets
//   through: "open" answers "Connect to 0.0.0.0:<port>", then "Connect FAILED", as it
//   does without any association; the bytes of an open connection are lost both ways.
//   set wlan linkmon <n>  the link monitor; 0, the factory value, is off. The module
//             checks its association once a second and gives it up after n failed
//             checks in a row: "*CLOS*" when a connection was open, then "Disconn from
//             <ssid> - AP LOST" (and the prompt in command mode). Off, the module never
//             notices that its access point went away.
//   set wlan join <policy>  1 (the factory value) or 2: the module joins by itself at
//             boot (above) and, once the link monitor gave an association up, again at
//             once and every 10 s until it associates, with the join's usual report;
//             0 (and the other policies): never by itself. A failed "join" command is
//             not tried again by the module.
// Data from the chip to the connection is flushed every 64 bytes or 5 ms after the
// last byte (the module's "comm size" and "comm time"). '$'s that may start "$$$" are
// held until the guard decides. While in command mode, data from the relay is dropped.
// A remote close prints "*CLOS*" and leaves the module in the mode it is in.
// With chaos on (start_chaos), the output, the answers to "$$$" and "open" and the
// connection misbehave as module_chaos.h says.
#pragma once

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/module_chaos.h"
#include "sim/core/events.h"
#include "sim/periph/serial_peer.h"

namespace sim {

// The module's side of a TCP connection, as an endpoint sees it.
class RelayLink {
public:
    virtual ~RelayLink() = default;
    // Bytes from the remote side reach the module at the current virtual time.
    virtual void relay_bytes(std::string_view bytes) = 0;
    // The remote side closed the connection.
    virtual void relay_closed() = 0;
};

// What the module's TCP client reaches on the simulated network: the built-in SMTP
// relay or the bridge to a real server. One connection at a time.
class RelayEndpoint {
public:
    virtual ~RelayEndpoint() = default;
    // The address that the network's name service gives for `name`; empty if unknown.
    virtual std::string resolve(std::string_view name) = 0;
    // A TCP connect to `address`:`port` at the current virtual time; true when accepted.
    // Later bytes and the close come through `link`, each at its virtual time.
    virtual bool connect(std::string_view address, uint16_t port, RelayLink& link) = 0;
    // Bytes from the module over the open connection.
    virtual void send(std::string_view bytes) = 0;
    // The module closes the connection (a "close", a reset); nothing comes back after.
    virtual void close() = 0;
};

class WiflyModule final : public SerialPeer, public RelayLink {
public:
    enum class State { InReset, Booting, DataMode, CommandMode, Connecting, Connected, Closing };

    struct Network {
        std::string ssid;
        std::string phrase;
    };

    // Attaches to `line`; the reset input starts at `reset_level` (high: the module boots).
    WiflyModule(SerialLine& line, RelayEndpoint* endpoint, int reset_level = 1);
    ~WiflyModule() override;
    WiflyModule(const WiflyModule&) = delete;
    WiflyModule& operator=(const WiflyModule&) = delete;

    // The level of the module's reset input changed (P1.30 on the board).
    void reset_input(int level);

    // The wireless network the module can join (default: the build settings' values).
    void set_network(const Network& network) { network_ = network; }
    // The network's time server, at whatever address the module asks: seconds since 1970
    // at power-up; none (the default): no time server answers.
    void set_network_time(std::optional<uint64_t> time_at_power_up) { network_time_ = time_at_power_up; }
    std::optional<uint64_t> network_time() const { return network_time_; }
    const Network& network() const { return network_; }
    // Where "open" connects to; nullptr: nothing answers. An open connection is dropped.
    void set_endpoint(RelayEndpoint* endpoint);
    // The network's access point goes down or comes back (up at power-up).
    void set_access_point(bool up);
    bool access_point_up() const { return ap_up_; }

    // A flaky module from now on, its misbehaviour drawn from `seed` (module_chaos.h);
    // calm() returns to the model, and whatever chaos had planned (a stream) stops.
    void start_chaos(uint64_t seed, unsigned kinds = kEveryChaosKind, bool every_time = false);
    void calm() { chaos_.reset(); }
    bool chaotic() const { return chaos_ != nullptr; }

    State state() const;
    // The module's own view: it may still hold an association its access point forgot.
    bool associated() const { return associated_; }
    // Whether anything passes over the association: the access point still holds it.
    bool link_alive() const;
    bool connected() const { return conn_ == Conn::Open; }
    // The settings as the module holds them now.
    const std::string& wlan_ssid() const { return cfg_.ssid; }
    const std::string& wlan_phrase() const { return cfg_.phrase; }
    const std::string& dns_name() const { return cfg_.dns_name; }
    uint16_t remote_port() const { return cfg_.remote_port; }
    unsigned ip_proto() const { return cfg_.proto; }
    const std::string& comm_remote() const { return cfg_.comm_remote; }
    // The clock as "show t t" reports it.
    uint64_t rtc() const;
    bool clock_synchronised() const { return synchronised_; }
    unsigned restarts() const { return boots_ > 0 ? boots_ - 1 : 0; }
    unsigned join_policy() const { return cfg_.join_policy; }
    unsigned link_monitor() const { return cfg_.link_monitor; }

    static constexpr uint64_t kBootCycles = 25'000'000;        // 250 ms
    static constexpr uint64_t kAutoJoinCycles = 450'000'000;   // 4.5 s
    static constexpr uint64_t kGuardCycles = 25'000'000;       // 250 ms around "$$$"
    static constexpr uint64_t kConnectCycles = 4'000'000;      // 40 ms
    static constexpr uint64_t kCloseCycles = 1'000'000;        // 10 ms
    static constexpr uint64_t kFlushCycles = 500'000;          // 5 ms
    static constexpr uint64_t kTimeSyncCycles = 10'000'000;    // 100 ms after the DHCP lines
    static constexpr uint64_t kLinkCheckCycles = 100'000'000;  // 1 s between the link monitor's checks
    static constexpr uint64_t kRejoinCycles = 1'000'000'000;   // 10 s between joins after a lost link
    static constexpr size_t kFlushSize = 64;
    static constexpr const char* kPrompt = "<4.41> ";
    static constexpr const char* kAddress = "192.168.1.57";

    // SerialPeer
    void on_byte_from_chip(uint8_t byte) override;
    // RelayLink
    void relay_bytes(std::string_view bytes) override;
    void relay_closed() override;

private:
    enum class Mode { Reset, Booting, Data, Command };
    enum class Conn { None, Connecting, Open, Closing };

    struct Config {
        std::string ssid = "roving1";
        std::string phrase;
        unsigned proto = 2;
        std::string host = "0.0.0.0";
        uint16_t remote_port = 2000;
        uint16_t local_port = 2000;
        std::string dns_name = "www.microchip.com";
        std::string comm_remote = "*HELLO*";
        unsigned channel = 0;
        unsigned join_policy = 1;
        unsigned link_monitor = 0;  // failed checks before the association is given up; 0: off
        std::string time_address = "0.0.0.0";
        unsigned time_enable = 0;  // minutes between SNTP synchronisations; 0: off
    };

    void send(std::string_view text);
    void later(uint64_t cycles, std::function<void()> action);
    void cancel_all();
    void boot();
    void enter_reset();

    // The "$$$" guard, the same in both modes: true when `byte` is a '$' held back
    // as a possible escape. Held '$'s that turn out to be input are passed on first.
    bool hold_escape(uint8_t byte);
    void data_byte(uint8_t byte);
    void escape_guard_passed();
    void release_held_dollars();
    void to_connection(std::string_view bytes);
    void flush();

    void command_byte(uint8_t byte);
    void command_char(uint8_t byte);  // echo and the command line
    void execute(const std::string& line);
    std::string set_command(const std::vector<std::string>& words);
    void join(const std::string& ssid);
    // Whether the join policy has the module join the stored network by itself.
    bool joins_by_itself() const { return cfg_.join_policy == 1 || cfg_.join_policy == 2; }
    // With the link monitor on, an association that carries nothing is given up after
    // the monitor's count of checks.
    void watch_link();
    void link_lost();
    // The joins by the module itself after a lost link, until it is associated again.
    void rejoin();
    std::string show_net() const;
    void open(const std::vector<std::string>& words);
    void close_connection(bool report);
    std::string show_command(const std::vector<std::string>& words) const;
    // SNTP: sets the clock from the network's time server, then again after the interval,
    // for as long as the join of `generation` holds.
    void synchronise_clock(unsigned generation);
    // The module ends an open connection (a reset, another endpoint, chaos), `by` which cause.
    void drop_connection(const char* by);
    // The open connection is gone, `by` the module's close, the relay, a reset or chaos.
    void connection_ended(const char* by);

    SerialLine& line_;
    RelayEndpoint* endpoint_;
    Network network_;
    std::optional<uint64_t> network_time_;
    Config cfg_;     // settings in use
    Config saved_;   // settings that survive a reset ("save")
    Mode mode_ = Mode::Reset;
    Conn conn_ = Conn::None;
    bool associated_ = false;
    bool joining_ = false;        // a join whose outcome has not been reported yet
    bool rejoining_ = false;      // the module's own joins after a lost link are under way
    bool ap_up_ = true;
    unsigned ap_outages_ = 0;     // times the access point went down since power-up ...
    unsigned assoc_outages_ = 0;  // ... and as the current association began
    int reset_level_ = 0;

    struct Pending {
        EventId id;
        uint64_t due;
    };
    std::vector<Pending> pending_;  // scheduled output, dropped on reset
    uint64_t last_rx_ = 0;          // stop bit of the last byte from the chip
    bool any_rx_ = false;
    int dollars_ = 0;               // '$'s held as a possible "$$$"
    EventId escape_event_ = 0;
    std::string cmd_line_;
    std::string out_buf_;           // data for the connection, not flushed yet
    EventId flush_event_ = 0;
    unsigned join_generation_ = 0;  // a newer join or a reset voids the older one's report
    unsigned boots_ = 0;            // boots since power-up, the first one included
    uint64_t boot_cycle_ = 0;       // when the current boot began
    bool synchronised_ = false;     // SNTP has set the clock since that boot
    uint64_t rtc_at_sync_ = 0;      // the clock's value when SNTP set it ...
    uint64_t sync_cycle_ = 0;       // ... at this virtual time
    std::unique_ptr<ModuleChaos> chaos_;  // while the module is flaky
};

namespace wifly {

// The board's module on UART3 with its reset on P1.30 and the built-in relay as its
// endpoint (called by install_board()).
void install();
WiflyModule& module();

}  // namespace wifly

}  // namespace sim
