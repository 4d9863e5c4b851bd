/*
 * Copies what happens on the board into the trace. install_observation() hooks both serial lines,
 * the reset and stall notices and the pins; from then on each event goes straight to a trace call,
 * with no state kept here.
 */
#include "sim/board/observation.h"

#include <string>

#include "sim/board/trace.h"
#include "sim/core/reset.h"
#include "sim/core/stall.h"
#include "sim/periph/pins.h"
#include "sim/periph/serial_peer.h"

namespace sim::board {
namespace {

constexpr int kConsoleUart = 1;
constexpr int kModuleUart = 3;

// The view points at the caller's byte, so it must be used before that byte is gone.
std::string_view as_text(const uint8_t& byte) { return {reinterpret_cast<const char*>(&byte), 1}; }

// The terminal on UART1 only listens.
class ConsoleTap final : public LineMonitor {
public:
    void sent_by_chip(uint8_t byte) override { trace::console(as_text(byte)); }
    void received_by_chip(uint8_t) override {}
};

// Both directions between the chip and the WiFly module.
class ModuleTap final : public LineMonitor {
public:
    void sent_by_chip(uint8_t byte) override { trace::uart3(true, as_text(byte)); }
    void received_by_chip(uint8_t byte) override { trace::uart3(false, as_text(byte)); }
};

ConsoleTap g_console_tap;
ModuleTap g_module_tap;

}  // namespace

void install_observation()
{
    serial_line(kConsoleUart).monitor(&g_console_tap);
    serial_line(kModuleUart).monitor(&g_module_tap);
    reset::on_reset_notice([](reset::Cause cause) { trace::reset(reset::name(cause)); });
    stall::on_stall([](const stall::Stall& stall) { trace::stall(stall.cause); });
    pins::observe([](int port, int pin, int level) {
        // A level change on a pad outside the list matches nothing and is not traced.
        for (const ObservedPad& pad : observed_pads())
            if (pad.port == port && pad.pin == pin)
                trace::pin(pad.name, level);
    });
}

}  // namespace sim::board
