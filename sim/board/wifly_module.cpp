/*
 * Simulates the WiFly module at the far end of the chip's serial line. Bytes from the chip go, by
 * mode, either into a buffer for the TCP connection or into a command line; "$$$" with silence
 * around it leads from data mode to command mode, and a successful open or "exit" leads back.
 * Answers and relay bytes return through send(), where chaos may alter them. Boot, joins, connects
 * and closes run as timed events that enter_reset() cancels. A join generation makes steps of a
 * replaced join void, and an outage count tells whether an association still has its access point.
 */
#include "sim/board/wifly_module.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <array>

#include "corvane_settings.h"
#include "sim/board/command_words.h"
#include "sim/board/smtp_relay.h"
#include "sim/board/trace.h"
#include "sim/core/clock.h"
#include "sim/periph/pins.h"

namespace sim {
namespace {

constexpr uint64_t ms(uint64_t n) { return cycles_from_ms(n); }

// The module takes a word when it is a keyword or a prefix of only one keyword.
template <size_t N>
int match(const std::string& word, const std::array<const char*, N>& keywords)
{
    // Holds the only prefix match so far. Among the commands "sa" finds just "save", while "s"
    // fits "set" and "save" and gives -1. An empty word matches nothing.
    int found = -1;
    for (size_t k = 0; k < N; ++k) {
        const std::string_view key = keywords[k];
        if (key == word)
            return static_cast<int>(k);
        if (!word.empty() && key.substr(0, word.size()) == word) {
            if (found >= 0)
                return -1;
            found = static_cast<int>(k);
        }
    }
    return found;
}

// The network name and the pass phrase are one word of a command line; the replacement
// character '$' stands for each of their spaces.
std::string with_spaces(std::string word)
{
    std::replace(word.begin(), word.end(), '$', ' ');
    return word;
}

// Accepts decimal digits only, so a sign, a space or an empty text fails. `out` is written only on
// success, and `max` itself is allowed.
bool parse_number(const std::string& text, unsigned long max, unsigned long& out)
{
    if (text.empty() || text.size() > 10)
        return false;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value > max)
        return false;
    out = value;
    return true;
}

// Needs exactly four parts of 0 to 255. The loop also runs at i == size, so that the empty part
// after a trailing dot is looked at and "1.2.3." fails.
bool is_dotted_quad(const std::string& text)
{
    int parts = 0;
    size_t i = 0;
    while (i <= text.size()) {
        size_t end = text.find('.', i);
        if (end == std::string::npos)
            end = text.size();
        unsigned long byte = 0;
        if (!parse_number(text.substr(i, end - i), 255, byte))
            return false;
        ++parts;
        i = end + 1;
    }
    return parts == 4;
}

// The answers start with CR LF because the echo of the command line ended with a bare CR, and they
// end with the prompt.
const std::string kOk = std::string("\r\nAOK\r\n") + WiflyModule::kPrompt;
const std::string kBadArgs = std::string("\r\nERR: Bad Args\r\n") + WiflyModule::kPrompt;
const std::string kUnknown = std::string("\r\nERR: ?-Cmd\r\n") + WiflyModule::kPrompt;

}  // namespace

WiflyModule::WiflyModule(SerialLine& line, RelayEndpoint* endpoint, int reset_level)
    : line_(line), endpoint_(endpoint), network_{WLAN_SSID_TEXT, WLAN_PWD_TEXT}
{
    line_.attach(this);
    // reset_input() reacts only to a change of level, so a reset line that is already high has to
    // start the boot here.
    reset_level_ = reset_level ? 1 : 0;
    if (reset_level_)
        boot();
}

WiflyModule::~WiflyModule()
{
    // Scheduled events hold `this`, so none may be left to run after the module is gone.
    cancel_all();
    line_.attach(nullptr);
}

void WiflyModule::set_endpoint(RelayEndpoint* endpoint)
{
    if (endpoint == endpoint_)
        return;
    // Comes before the assignment, because the close has to reach the endpoint that holds the
    // connection. The chip gets no "*CLOS*" for it.
    drop_connection("module");
    endpoint_ = endpoint;
}

void WiflyModule::set_access_point(bool up)
{
    if (up == ap_up_)
        return;
    ap_up_ = up;
    if (!up) {
        // A count rather than a flag: an association made before the outage stays dead even when
        // the access point is back. Coming up again changes nothing here by itself; a later join
        // finds the network.
        ++ap_outages_;
        watch_link();
    }
}

// The access point forgets its stations when it goes down, so an association outlives no
// outage; none can begin while it is down.
bool WiflyModule::link_alive() const { return associated_ && assoc_outages_ == ap_outages_; }

WiflyModule::State WiflyModule::state() const
{
    switch (mode_) {
    case Mode::Reset: return State::InReset;
    case Mode::Booting: return State::Booting;
    default: break;
    }
    // The phases of a connect or close outrank the mode, since both can run while the module takes
    // commands. An open connection in command mode shows as CommandMode.
    if (conn_ == Conn::Connecting)
        return State::Connecting;
    if (conn_ == Conn::Closing)
        return State::Closing;
    if (mode_ == Mode::Command)
        return State::CommandMode;
    return conn_ == Conn::Open ? State::Connected : State::DataMode;
}

void WiflyModule::start_chaos(uint64_t seed, unsigned kinds, bool every_time)
{
    chaos_ = std::make_unique<ModuleChaos>(
        seed, line_,
        [this] {
            // Chaos may ask for a drop when no connection is open; there is then nothing to end
            // and no notice to send.
            if (conn_ != Conn::Open)
                return;
            drop_connection("chaos");
            send("*CLOS*");
        },
        kinds, every_time);
    // Chaos started in the middle of a connection has missed its opening, so it is told now.
    if (conn_ == Conn::Open)
        chaos_->connection_opened();
}

void WiflyModule::send(std::string_view text)
{
    // With chaos on, it decides what the chip sees of the text. An empty result means that nothing
    // goes out now.
    if (chaos_) {
        const std::string flaky = chaos_->outgoing(text);
        if (!flaky.empty())
            line_.send_to_chip(flaky);
        return;
    }
    if (text.empty())
        return;
    line_.send_to_chip(text);
}

void WiflyModule::later(uint64_t cycles, std::function<void()> action)
{
    const uint64_t t = now();
    // Events due before now have run; without this the list would grow for as long as the module
    // lives. Those due at this very cycle may still be waiting, so they stay cancellable.
    std::erase_if(pending_, [t](const Pending& p) { return p.due < t; });
    pending_.push_back({schedule_in(cycles, std::move(action)), t + cycles});
}

void WiflyModule::cancel_all()
{
    for (const Pending& p : pending_)
        cancel(p.id);
    pending_.clear();
    // These two events are kept outside `pending_` because they are also cancelled one by one.
    // Zero means that none is scheduled, which hold_escape() relies on.
    cancel(escape_event_);
    escape_event_ = 0;
    cancel(flush_event_);
    flush_event_ = 0;
}

void WiflyModule::reset_input(int level)
{
    // Any nonzero level counts as high, and a repeated level is ignored, so that writing the pin
    // high twice does not boot the module again.
    level = level ? 1 : 0;
    if (level == reset_level_)
        return;
    reset_level_ = level;
    if (level == 0)
        enter_reset();
    else
        boot();
}

void WiflyModule::enter_reset()
{
    // First of all the timed steps go, so that no join report or connect from before the reset can
    // act on the cleared state.
    cancel_all();
    if (chaos_)
        chaos_->reset();
    drop_connection("reset");
    mode_ = Mode::Reset;
    associated_ = false;
    joining_ = false;
    rejoining_ = false;
    synchronised_ = false;
    // Settings that were changed but not saved are lost here.
    cfg_ = saved_;
    dollars_ = 0;
    cmd_line_.clear();
    // With no byte on record, a '$' that comes first after the boot counts as preceded by silence.
    any_rx_ = false;
    ++join_generation_;
}

void WiflyModule::boot()
{
    // Clears the state here too, because the "reboot" command arrives without the reset line
    // having gone low.
    enter_reset();
    mode_ = Mode::Booting;
    ++boots_;
    boot_cycle_ = now();
    later(kBootCycles, [this] {
        send("WiFly Ver 4.41 Build r1057, Jan 17 2014 10:23:54 on RN-171\r\nMAC Addr=00:06:66:71:2c:4e\r\n");
        mode_ = Mode::Data;
    });
    later(kAutoJoinCycles, [this] {
        // Checked when the timer fires, not at boot, so settings changed in between count. On a
        // mismatch only the failure is reported; no join starts and nothing retries it.
        if (cfg_.ssid == network_.ssid && cfg_.phrase == network_.phrase && joins_by_itself())
            join(cfg_.ssid);
        else
            send("Auto-Assoc " + cfg_.ssid + " chan=0 mode=NONE FAILED\r\n");
    });
}

void WiflyModule::on_byte_from_chip(uint8_t byte)
{
    switch (mode_) {
    case Mode::Reset:
    case Mode::Booting: return;  // deaf until the banner
    case Mode::Data: data_byte(byte); break;
    case Mode::Command: command_byte(byte); break;
    }
    // Set after the byte is handled, because hold_escape() measures the silence before it. Bytes
    // that arrive while the module is deaf return above and do not count.
    last_rx_ = now();
    any_rx_ = true;
}

// ---- data mode ----

bool WiflyModule::hold_escape(uint8_t byte)
{
    // Returns true when it keeps the byte back as part of a possible "$$$". The first '$' must
    // follow a guard time of silence; the second and third may come at any pace. Held dollars wait
    // without limit for the byte that settles them.
    const bool quiet_before = !any_rx_ || now() - last_rx_ >= kGuardCycles;
    // After the release `dollars_` is 0 and the line was not quiet, so a fourth '$' right behind
    // "$$$" passes as plain input as well.
    if (escape_event_) {  // a byte inside the trailing guard: the "$$$" was plain input
        cancel(escape_event_);
        escape_event_ = 0;
        release_held_dollars();
    }
    if (byte == '$' && (dollars_ > 0 || quiet_before)) {
        if (++dollars_ == 3)
            escape_event_ = schedule_in(kGuardCycles, [this] { escape_guard_passed(); });
        return true;
    }
    // The held dollars go first to keep the order: "$$a" is passed on as "$$" and then "a".
    release_held_dollars();
    return false;
}

void WiflyModule::data_byte(uint8_t byte)
{
    if (hold_escape(byte))
        return;
    // Without an open connection, data bytes are dropped.
    if (conn_ == Conn::Open)
        to_connection(std::string_view(reinterpret_cast<const char*>(&byte), 1));
}

void WiflyModule::escape_guard_passed()
{
    escape_event_ = 0;
    // The three dollars are forgotten, not released, so an accepted escape never reaches the
    // relay.
    dollars_ = 0;
    const ModuleChaos::Escape escape = chaos_ ? chaos_->escape() : ModuleChaos::Escape::Normal;
    if (mode_ != Mode::Command && escape != ModuleChaos::Escape::Ignored) {
        // Sends what was written before the escape now instead of leaving it to the flush timer.
        flush();
        mode_ = Mode::Command;
        cmd_line_.clear();
    }
    // Already in command mode: the answer again; the line typed so far is kept.
    if (escape != ModuleChaos::Escape::Silent)
        send("CMD\r\n");
}

void WiflyModule::release_held_dollars()
{
    if (dollars_ == 0)
        return;
    // The held dollars take the path of ordinary input for the current mode. In command mode that
    // matters for names: in "my", a pause, "$net", the '$' is held and is echoed and stored only
    // when the 'n' arrives. In data mode without a connection they are dropped.
    const int held = dollars_;
    dollars_ = 0;
    if (mode_ == Mode::Command) {
        for (int i = 0; i < held; ++i)
            command_char('$');
    } else if (conn_ == Conn::Open) {
        to_connection(std::string(static_cast<size_t>(held), '$'));
    }
}

void WiflyModule::to_connection(std::string_view bytes)
{
    out_buf_.append(bytes);
    // Every addition restarts the timer, so a chunk leaves when the buffer reaches kFlushSize or
    // when the chip has paused for kFlushCycles.
    cancel(flush_event_);
    flush_event_ = 0;
    if (out_buf_.size() >= kFlushSize)
        flush();
    else
        flush_event_ = schedule_in(kFlushCycles, [this] {
            flush_event_ = 0;
            flush();
        });
}

void WiflyModule::flush()
{
    cancel(flush_event_);
    flush_event_ = 0;
    if (out_buf_.empty())
        return;
    std::string chunk;
    // Emptied before the check below, so bytes that meet a closed connection or a dead link are
    // lost, not kept for a later one.
    chunk.swap(out_buf_);
    if (conn_ == Conn::Open && endpoint_ && link_alive())
        endpoint_->send(chunk);
}

void WiflyModule::relay_bytes(std::string_view bytes)
{
    // Relay bytes that arrive in command mode are discarded; they are not held until the return to
    // data mode.
    if (conn_ == Conn::Open && mode_ == Mode::Data && link_alive())
        send(bytes);
}

void WiflyModule::relay_closed()
{
    if (conn_ != Conn::Open || !link_alive())
        return;  // over a dead link the relay's close is lost like its bytes
    // The relay ended the connection, so endpoint_->close() is not called, unlike in
    // drop_connection(). Bytes not yet flushed are lost.
    out_buf_.clear();
    cancel(flush_event_);
    flush_event_ = 0;
    conn_ = Conn::None;
    connection_ended("relay");
    send("*CLOS*");
}

void WiflyModule::drop_connection(const char* by)
{
    // Ends the connection at once without telling the chip; callers that want a "*CLOS*" send it
    // themselves. From Connecting or Closing only the state is cleared: the first was never traced
    // as open, and the second was traced as closed when the close began. A flush timer still
    // running finds the buffer empty.
    out_buf_.clear();
    if (conn_ == Conn::Open) {
        if (endpoint_)
            endpoint_->close();
        connection_ended(by);
    }
    conn_ = Conn::None;
}

void WiflyModule::connection_ended(const char* by)
{
    // The ways in which an open connection ends meet here, which keeps the trace and chaos in
    // step.
    trace::tcp_closed(by);
    if (chaos_)
        chaos_->connection_ended();
}

// ---- command mode ----

void WiflyModule::command_byte(uint8_t byte)
{
    if (!hold_escape(byte))
        command_char(byte);
}

void WiflyModule::command_char(uint8_t byte)
{
    // The echo comes before the answer, also for backspace and for characters that are not stored.
    send(std::string_view(reinterpret_cast<const char*>(&byte), 1));
    if (byte == '\r') {
        // Taken out before it runs, because a command such as "reboot" clears `cmd_line_` while
        // the words are still needed.
        const std::string line = std::move(cmd_line_);
        cmd_line_.clear();
        execute(line);
    } else if (byte == '\n') {
        // ignored: a line ends at CR
    } else if (byte == 0x08 || byte == 0x7f) {
        if (!cmd_line_.empty())
            cmd_line_.pop_back();
    } else if (cmd_line_.size() < 255) {
        // Characters beyond 255 are echoed but left out of the line, which still runs at its CR.
        cmd_line_.push_back(static_cast<char>(byte));
    }
}

void WiflyModule::execute(const std::string& line)
{
    const std::vector<std::string_view> word_views = command_words(line);
    const std::vector<std::string> words(word_views.begin(), word_views.end());
    if (words.empty()) {
        send(std::string("\r\n") + kPrompt);
        return;
    }
    // The position in this list is the case number below, so the two must change together.
    static constexpr std::array<const char*, 9> kCommands = {"set",  "join",   "open", "close", "exit",
                                                             "save", "reboot", "ver",  "show"};
    switch (match(words[0], kCommands)) {
    case 0: send(set_command(words)); break;
    // Without a name it joins the configured network. The prompt comes with the join's last
    // report, not here.
    case 1: join(words.size() > 1 ? with_spaces(words[1]) : cfg_.ssid); break;
    case 2: open(words); break;
    case 3: close_connection(true); break;
    case 4:
        mode_ = Mode::Data;
        send("\r\nEXIT\r\n");
        break;
    case 5:
        // The saved copy is what a reset loads; until "save", the results of "set" last only to
        // the next reset or reboot.
        saved_ = cfg_;
        send(std::string("\r\nStoring in config\r\n") + kPrompt);
        break;
    case 6:
        send("\r\n*Reboot*");
        boot();
        break;
    case 7:
        send(std::string("\r\nwifly-GSX Ver 4.41 Build r1057, Jan 17 2014 10:23:54 on RN-171\r\n") + kPrompt);
        break;
    case 8: send(show_command(words)); break;
    default: send(kUnknown); break;
    }
}

std::string WiflyModule::set_command(const std::vector<std::string>& words)
{
    static constexpr std::array<const char*, 6> kGroups = {"wlan", "ip", "dns", "comm", "sys", "time"};
    static constexpr std::array<const char*, 6> kWlan = {"ssid", "phrase", "chan", "join", "auth", "linkmon"};
    static constexpr std::array<const char*, 5> kIp = {"proto", "host", "remote", "localport", "dhcp"};
    static constexpr std::array<const char*, 1> kDns = {"name"};
    static constexpr std::array<const char*, 5> kComm = {"remote", "open", "close", "size", "time"};
    static constexpr std::array<const char*, 2> kSys = {"autoconn", "sleep"};
    static constexpr std::array<const char*, 2> kTime = {"address", "enable"};
    // The answer depends on how far the line makes sense: "set" alone or an unknown group is an
    // unknown command, while "set wlan" has bad arguments.
    if (words.size() < 3)
        return words.size() < 2 || match(words[1], kGroups) < 0 ? kUnknown : kBadArgs;
    const int group = match(words[1], kGroups);
    if (group < 0)
        return kUnknown;
    if (words.size() < 4)
        return kBadArgs;
    // Values are checked before they are stored, so a refused command leaves the settings as they
    // were. Words after the value are ignored.
    const std::string& value = words[3];
    unsigned long n = 0;
    switch (group) {
    case 0:
        switch (match(words[2], kWlan)) {
        // Takes effect at the next join; a standing association is left alone.
        case 0: cfg_.ssid = with_spaces(value); return kOk;
        case 1: cfg_.phrase = with_spaces(value); return kOk;
        case 2:
            if (!parse_number(value, 13, n))
                return kBadArgs;
            cfg_.channel = static_cast<unsigned>(n);
            return kOk;
        case 3:
            if (!parse_number(value, 8, n))
                return kBadArgs;
            cfg_.join_policy = static_cast<unsigned>(n);
            return kOk;
        // Checked for range but not stored, so it has no effect on the simulation.
        case 4: return parse_number(value, 8, n) ? kOk : kBadArgs;
        case 5:
            if (!parse_number(value, 255, n))
                return kBadArgs;
            cfg_.link_monitor = static_cast<unsigned>(n);
            // An association may already be dead while monitoring was off, in which case no check
            // was scheduled for it; this starts one.
            watch_link();
            return kOk;
        default: return kBadArgs;
        }
    case 1:
        switch (match(words[2], kIp)) {
        case 0:
            if (!parse_number(value, 255, n))
                return kBadArgs;
            cfg_.proto = static_cast<unsigned>(n);
            return kOk;
        case 1:
            // "0" clears the host, and open() then falls back to the DNS name.
            if (value == "0") {
                cfg_.host = "0.0.0.0";
                return kOk;
            }
            if (!is_dotted_quad(value))
                return kBadArgs;
            cfg_.host = value;
            return kOk;
        case 2:
        case 3:
            if (!parse_number(value, 65535, n))
                return kBadArgs;
            (match(words[2], kIp) == 2 ? cfg_.remote_port : cfg_.local_port) = static_cast<uint16_t>(n);
            return kOk;
        case 4: return parse_number(value, 4, n) ? kOk : kBadArgs;
        default: return kBadArgs;
        }
    case 2:
        if (match(words[2], kDns) != 0)
            return kBadArgs;
        cfg_.dns_name = value;
        return kOk;
    case 3:
        switch (match(words[2], kComm)) {
        case 0: cfg_.comm_remote = value == "0" ? std::string() : value; return kOk;
        // Accepted without effect: the notices stay "*OPEN*" and "*CLOS*".
        case 1:
        case 2: return kOk;
        case 3:
        case 4: return parse_number(value, 1420, n) ? kOk : kBadArgs;
        default: return kBadArgs;
        }
    case 4:
        if (match(words[2], kSys) < 0)
            return kBadArgs;
        return parse_number(value, 65535, n) ? kOk : kBadArgs;
    default:
        switch (match(words[2], kTime)) {
        case 0:
            if (!is_dotted_quad(value))
                return kBadArgs;
            cfg_.time_address = value;
            return kOk;
        case 1:
            if (!parse_number(value, 65535, n))
                return kBadArgs;
            cfg_.time_enable = static_cast<unsigned>(n);
            return kOk;
        default: return kBadArgs;
        }
    }
}

void WiflyModule::join(const std::string& ssid)
{
    // The name given to "join" becomes the configured one, so a later rejoin or "save" uses it.
    // The old association ends at once, and an open connection carries nothing until the new one
    // stands.
    cfg_.ssid = ssid;
    associated_ = false;
    joining_ = true;
    const unsigned generation = ++join_generation_;
    // `last`: the report's end, which settles the join.
    auto report = [this, generation](std::string text, bool last) {
        // Steps of a join that a newer join, a lost link or a reset has replaced stay silent.
        if (generation != join_generation_)
            return;
        // The mode is looked up when the report goes out: a join that ends in data mode, as after
        // boot, gets no prompt.
        if (last && mode_ == Mode::Command)
            text += kPrompt;
        if (last)
            joining_ = false;
        send(text);
    };
    // An access point that is down looks the same to the chip as a network that does not exist.
    if (network_.ssid.empty() || ssid != network_.ssid || !ap_up_) {
        later(ms(600), [report, ssid] { report("\r\nAuto-Assoc " + ssid + " chan=0 mode=NONE FAILED\r\n", true); });
        return;
    }
    later(ms(250), [report, ssid] {
        report("\r\nAuto-Assoc " + ssid + " chan=6 mode=WPA2 SCAN OK\r\nJoining " + ssid + " now..\r\n", false);
    });
    // The scan report at 250 ms still comes, as the network was found; only the authentication
    // fails, at 800 ms.
    if (cfg_.phrase != network_.phrase) {
        later(ms(800), [report, ssid] { report("Disconn from " + ssid + " - AUTH-ERR\r\n", true); });
        return;
    }
    // If the count is 2 here and the access point fails at 300 ms, it becomes 3; the association
    // made at 550 ms keeps the 2, so link_alive() is false from the start.
    const unsigned outages = ap_outages_;  // an outage from here on leaves the association dead
    later(ms(550), [this, report, generation, outages] {
        if (generation == join_generation_) {
            associated_ = true;
            assoc_outages_ = outages;
            // An outage during the join found no association to watch, so the check for it has to
            // start here.
            watch_link();
        }
        report("Associated!\r\nDHCP: Start\r\n", false);
    });
    later(ms(900), [this, report, generation] {
        report(std::string("DHCP in 312ms, lease=86400s\r\nIF=UP\r\nDHCP=ON\r\nIP=") + kAddress +
                   ":2000\r\nNM=255.255.255.0\r\nGW=192.168.1.1\r\nListen on 2000\r\n",
               true);
        // report() only silences its own text, so the clock needs a check of its own against a
        // replaced join.
        if (generation == join_generation_)
            later(kTimeSyncCycles, [this, generation] { synchronise_clock(generation); });
    });
}

void WiflyModule::watch_link()
{
    // Schedules a check only for an association that is already dead, so it must be called
    // wherever one can become so. With the monitor at 0 the loss goes unnoticed: the connection
    // stays open and its bytes vanish.
    if (cfg_.link_monitor == 0 || !associated_ || link_alive())
        return;
    // The checks run once a second; an association that a newer join replaced is no
    // longer this one's to give up.
    const unsigned generation = join_generation_;
    // A monitor value of 5 waits five check periods. If several checks were scheduled, the first
    // to act makes the rest void.
    later(kLinkCheckCycles * cfg_.link_monitor, [this, generation] {
        if (generation == join_generation_ && associated_ && !link_alive())
            link_lost();
    });
}

void WiflyModule::link_lost()
{
    associated_ = false;
    ++join_generation_;  // no other check gives this association up again
    // A connect still under way is left to its own event, which fails because the link is dead.
    if (conn_ == Conn::Open) {
        drop_connection("network");
        send("*CLOS*");
    }
    std::string text = "\r\nDisconn from " + cfg_.ssid + " - AP LOST\r\n";
    if (mode_ == Mode::Command)
        text += kPrompt;
    send(text);
    // Only one chain of retries may run. If the last one has not yet seen its success, it goes on
    // by itself, since `associated_` is false again.
    if (!rejoining_) {
        rejoining_ = true;
        rejoin();
    }
}

// Repeats itself every kRejoinCycles until an association stands or the join policy forbids it. A
// join in progress is left to finish, since starting another would void its reports.
void WiflyModule::rejoin()
{
    if (associated_ || !joins_by_itself()) {
        rejoining_ = false;
        return;
    }
    if (!joining_)
        join(cfg_.ssid);
    later(kRejoinCycles, [this] { rejoin(); });
}

std::string WiflyModule::show_net() const
{
    // Shows what the module believes: after an outage this stays "OK" until the link monitor gives
    // the association up.
    const char* ok = associated_ ? "OK" : "FAIL";
    return "\r\nSSID=" + cfg_.ssid + "\r\nChan=" + std::to_string(associated_ ? 6u : cfg_.channel) +
           "\r\nAssoc=" + ok + "\r\nAuth=" + (associated_ ? "WPA2" : "OPEN") + "\r\nDHCP=" + ok + "\r\n" +
           kPrompt;
}

void WiflyModule::synchronise_clock(unsigned generation)
{
    // Each association has its own round of synchronisations; a newer join, a lost link
    // or a reset ends it.
    if (generation != join_generation_ || cfg_.time_enable == 0 || cfg_.time_address == "0.0.0.0" || !associated_)
        return;
    // Without a network time or a live link this round changes nothing, and the next one is still
    // scheduled.
    if (network_time_ && link_alive()) {
        synchronised_ = true;
        sync_cycle_ = now();
        // The network time is given for cycle 0 in seconds, so the virtual time passed is added:
        // 1000 becomes 1050 after 50 s.
        rtc_at_sync_ = *network_time_ + now() / kCoreHz;
    }
    // `time_enable` counts minutes between rounds. Once set to 0 it ends the chain, and only a new
    // join starts another.
    later(cycles_from_s(60) * cfg_.time_enable, [this, generation] { synchronise_clock(generation); });
}

uint64_t WiflyModule::rtc() const
{
    // Whole seconds are added to the value of the last synchronisation; before the first one the
    // clock counts from 0 at boot.
    if (synchronised_)
        return rtc_at_sync_ + (now() - sync_cycle_) / kCoreHz;
    return (now() - boot_cycle_) / kCoreHz;
}

std::string WiflyModule::show_command(const std::vector<std::string>& words) const
{
    static constexpr std::array<const char*, 2> kShowGroups = {"time", "net"};
    static constexpr std::array<const char*, 1> kTimeItems = {"time"};
    // "show net" has two words and "show time time" three, each word open to abbreviation;
    // everything else is a bad argument.
    if (words.size() == 2 && match(words[1], kShowGroups) == 1)
        return show_net();
    if (words.size() != 3 || match(words[1], kShowGroups) != 0 || match(words[2], kTimeItems) != 0)
        return kBadArgs;
    const uint64_t clock = rtc();
    char time[16];
    // The time of day is taken modulo 24 hours: a clock of 90061 s shows 01:01:01. UpTime below
    // counts from boot and ignores synchronisation.
    snprintf(time, sizeof time, "%02u:%02u:%02u", static_cast<unsigned>(clock / 3600 % 24),
             static_cast<unsigned>(clock / 60 % 60), static_cast<unsigned>(clock % 60));
    return std::string("\r\nTime=") + time + "\r\nUpTime=" + std::to_string((now() - boot_cycle_) / kCoreHz) +
           " s\r\nRTC=" + std::to_string(clock) + "\r\nRestarts=" + std::to_string(restarts()) + "\r\n" + kPrompt;
}

void WiflyModule::open(const std::vector<std::string>& words)
{
    // Also refuses while a connect or close is under way, so two connects cannot overlap.
    if (conn_ != Conn::None) {
        send(std::string("\r\nERR:Connected!\r\n") + kPrompt);
        return;
    }
    std::string target = cfg_.host != "0.0.0.0" ? cfg_.host : cfg_.dns_name;
    uint16_t port = cfg_.remote_port;
    if (words.size() > 1)
        target = words[1];
    if (words.size() > 2) {
        unsigned long n = 0;
        if (!parse_number(words[2], 65535, n)) {
            send(kBadArgs);
            return;
        }
        port = static_cast<uint16_t>(n);
    }
    std::string address = target;
    if (!is_dotted_quad(target)) {
        address = link_alive() && endpoint_ ? endpoint_->resolve(target) : std::string();
        if (address.empty())
            address = "0.0.0.0";
    }
    send("\r\nConnect to " + address + ":" + std::to_string(port) + "\r\n" + kPrompt);
    conn_ = Conn::Connecting;
    later(kConnectCycles, [this, address, port] {
        // Link and protocol are judged now, not when the command came. The connect needs bit 0x02
        // or 0x08 in `proto`: 8 passes, 1 fails.
        const bool tcp = (cfg_.proto & 0x0a) != 0;
        conn_ = Conn::Open;  // endpoints answer later, through events on the link
        const bool accepted =
            link_alive() && tcp && address != "0.0.0.0" && endpoint_ && endpoint_->connect(address, port, *this);
        if (accepted) {
            // Success leaves command mode without an "exit"; a failed connect leaves the mode as
            // it is.
            mode_ = Mode::Data;
            dollars_ = 0;
            trace::tcp_open(address, port);
            // Normally one notice; chaos may choose another number.
            const int notices = chaos_ ? chaos_->open_notices() : 1;
            for (int i = 0; i < notices; ++i)
                send("*OPEN*");
            if (chaos_)
                chaos_->connection_opened();
        } else {
            // Set back directly, without connection_ended(), because no opening was traced.
            conn_ = Conn::None;
            send("Connect FAILED\r\n");
        }
    });
}

void WiflyModule::close_connection(bool report)
{
    // Only an open connection can be closed; during a connect this answers "No Conn" and the
    // attempt goes on.
    if (conn_ != Conn::Open) {
        if (report)
            send(std::string("\r\nERR:No Conn\r\n") + kPrompt);
        return;
    }
    out_buf_.clear();
    if (endpoint_)
        endpoint_->close();
    // The endpoint and the trace see the close now, the chip only after kCloseCycles. Until then a
    // new open is refused.
    conn_ = Conn::Closing;
    connection_ended("module");
    later(kCloseCycles, [this] {
        conn_ = Conn::None;
        // The mode is read when the notice leaves, as the chip may have sent "exit" in the
        // meantime.
        send(mode_ == Mode::Command ? std::string("*CLOS*\r\n") + kPrompt : std::string("*CLOS*"));
    });
}

// ---- the board's module ----

namespace wifly {
namespace {
WiflyModule* g_module = nullptr;
}

void install()
{
    // A second call would add another module and another pin observer, so it does nothing.
    if (g_module)
        return;
    // Never destroyed: the event queue may go first at exit.
    g_module = new WiflyModule(serial_line(3), &smtp::relay(), pins::level(1, 30));
    // Registered after `g_module` is set, because the observer uses it unchecked. The constructor
    // was given the pin's present level, and changes follow through here.
    pins::observe([](int port, int pin, int level) {
        if (port == 1 && pin == 30)
            g_module->reset_input(level);
    });
}

WiflyModule& module()
{
    // Using the module before install() is a programming error and stops the program.
    if (!g_module)
        abort();
    return *g_module;
}

}  // namespace wifly

}  // namespace sim
