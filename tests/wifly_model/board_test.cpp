// The board's module behind the real UART3 model and the P1.30 pad, driven through
// the registers as the firmware drives them.
#include <gtest/gtest.h>

#include <string>

#include "platform/LPC17xx.h"
#include "sim/board/smtp_relay.h"
#include "sim/board/trace.h"
#include "sim/board/wifly_module.h"
#include "sim/core/clock.h"
#include "sim/core/machine.h"
#include "sim/periph/serial_peer.h"

namespace {

constexpr uint64_t ms(uint64_t n) { return sim::cycles_from_ms(n); }
constexpr uint32_t kReset = 1u << 30;  // P1.30

void uart3_57600()
{
    LPC_SC->PCONP |= 1u << 25;
    LPC_UART3->LCR = 0x83;
    LPC_UART3->DLL = 27;  // 25 MHz / (16 * 27): about 57 870 baud
    LPC_UART3->DLM = 0;
    LPC_UART3->LCR = 0x03;
    LPC_UART3->FCR = 0x07;
}

std::string drain_uart3()
{
    std::string out;
    while (LPC_UART3->LSR & 0x01)
        out += static_cast<char>(LPC_UART3->RBR & 0xff);
    return out;
}

std::string uart3_rx_trace()
{
    std::string out;
    for (const auto& r : sim::trace::records())
        if (r.kind == sim::trace::Kind::Uart3 && r.name == "rx")
            out += r.text;
    return out;
}

TEST(BoardModule, ResetPadRestartsItAndUart3CarriesTheDialogue)
{
    sim::power_up();
    uart3_57600();
    LPC_GPIO1->FIODIR |= kReset;
    LPC_GPIO1->FIOCLR = kReset;
    sim::run_for(ms(1000));
    EXPECT_EQ(sim::wifly::module().state(), sim::WiflyModule::State::InReset);
    drain_uart3();
    const size_t before = uart3_rx_trace().size();
    LPC_GPIO1->FIOSET = kReset;
    const uint64_t released = sim::now();

    // Without the firmware's clock set-up the line runs slower than 57 600 baud;
    // the module keeps to whatever rate the line has.
    const uint64_t character = sim::serial_line(3).character_cycles();
    sim::run_until(released + ms(250));
    EXPECT_EQ(uart3_rx_trace().size(), before);
    sim::run_until(released + ms(250) + 120 * character);
    EXPECT_EQ(drain_uart3(), "WiFly Ver 4.41 B") << "the receive FIFO keeps the first 16 bytes";
    EXPECT_NE(uart3_rx_trace().find("on RN-171\r\nMAC Addr="), std::string::npos);

    sim::run_for(ms(300));
    for (int i = 0; i < 3; ++i)
        LPC_UART3->THR = '$';
    sim::run_for(ms(250) + 10 * character);
    EXPECT_EQ(drain_uart3(), "CMD\r\n");
    EXPECT_EQ(sim::wifly::module().state(), sim::WiflyModule::State::CommandMode);
}

}  // namespace
