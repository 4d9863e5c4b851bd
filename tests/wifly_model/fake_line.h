// A stand-in for UART3's wire: what the module sends is recorded with the virtual
// time at which each byte would have entered the chip; what the "chip" types goes
// to the module at the line rate (57 870 baud, ten bits a character).
#pragma once

#include <stdint.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/clock.h"
#include "sim/core/events.h"
#include "sim/core/machine.h"
#include "sim/board/wifly_module.h"
#include "sim/periph/serial_peer.h"

namespace wifly_test {

class FakeLine final : public sim::SerialLine {
public:
    static constexpr uint64_t kChar = 17'280;  // cycles per character at divisor 27

    void attach(sim::SerialPeer* peer) override { peer_ = peer; }
    void monitor(sim::LineMonitor*) override {}
    void send_to_chip(std::string_view bytes) override
    {
        for (const char c : bytes) {
            to_chip_busy_ = std::max(sim::now(), to_chip_busy_) + kChar;
            ++in_flight_;
            sim::schedule_at(to_chip_busy_, [this, c] {
                --in_flight_;
                received_ += c;
                times_.push_back(sim::now());
            });
        }
    }
    size_t bytes_in_flight() const override { return in_flight_; }
    void inject_line_error(uint8_t) override {}
    uint64_t character_cycles() const override { return kChar; }

    // The chip sends `text` back to back, starting now.
    void type(std::string_view text)
    {
        for (const char c : text) {
            from_chip_busy_ = std::max(sim::now(), from_chip_busy_) + kChar;
            sim::schedule_at(from_chip_busy_, [this, c] {
                if (peer_)
                    peer_->on_byte_from_chip(static_cast<uint8_t>(c));
            });
        }
    }
    // When the last byte typed so far leaves the chip.
    uint64_t typed_until() const { return from_chip_busy_; }

    // Everything the module has sent that reached the chip.
    const std::string& received() const { return received_; }
    // The arrival time of each byte of received().
    const std::vector<uint64_t>& times() const { return times_; }
    std::string received_since(size_t mark) const { return received_.substr(std::min(mark, received_.size())); }
    // Arrival time of the first byte of `needle` at or after `from`; UINT64_MAX if absent.
    uint64_t arrival_of(std::string_view needle, size_t from = 0) const
    {
        const size_t at = received_.find(needle, from);
        return at == std::string::npos ? UINT64_MAX : times_[at];
    }

    // The chip's escape to command mode: "$$$" after the guard's silence; true once "CMD"
    // has come.
    bool escape()
    {
        sim::run_for(sim::cycles_from_ms(300));
        const size_t mark = received_.size();
        type("$$$");
        return wait_for("CMD\r\n", sim::cycles_from_ms(400), mark);
    }

    // Types one command line and returns what the module sends until `wait` after it.
    std::string command(std::string_view text, uint64_t wait = sim::cycles_from_ms(30))
    {
        const size_t mark = received_.size();
        type(std::string(text) + "\r\n");
        sim::run_until(typed_until() + wait);
        return received_since(mark);
    }

    // Lets virtual time pass until `needle` has arrived (after `from`), at most `limit`.
    bool wait_for(std::string_view needle, uint64_t limit, size_t from = 0)
    {
        const uint64_t end = sim::now() + limit;
        while (received_.find(needle, from) == std::string::npos) {
            if (sim::now() >= end)
                return false;
            sim::run_for(std::min<uint64_t>(sim::cycles_from_ms(1), end - sim::now()));
        }
        return true;
    }

private:
    sim::SerialPeer* peer_ = nullptr;
    uint64_t to_chip_busy_ = 0;
    uint64_t from_chip_busy_ = 0;
    size_t in_flight_ = 0;
    std::string received_;
    std::vector<uint64_t> times_;
};

// The module's side of a relay connection: records what the relay sends and when.
struct RecordingLink final : sim::RelayLink {
    void relay_bytes(std::string_view bytes) override
    {
        got.append(bytes);
        times.push_back(sim::now());
    }
    void relay_closed() override { closed = true; }
    std::string got;
    std::vector<uint64_t> times;
    bool closed = false;
};

}  // namespace wifly_test
