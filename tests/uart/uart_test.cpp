// The UART driver against the UART models, in virtual time.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "LPC17xx.h"
#include "line_recorder.h"
#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/cpu.h"
#include "sim/core/machine.h"
#include "sim/periph/serial_peer.h"
#include "system_LPC17xx.h"
#include "uart.h"

namespace {

using namespace std::string_literals;

constexpr uint32_t kUartBase[4] = {LPC_UART0_BASE, LPC_UART1_BASE, LPC_UART2_BASE, LPC_UART3_BASE};

// The board as the start-up leaves it: 100 MHz core, every peripheral clock at 25 MHz.
void power_up_board()
{
    sim::power_up();
    SystemInit();
}

// Repeats a to z, with `from` choosing where to start, so pattern(n, from) equals the piece at
// `from` of one long pattern. Tests use this to name the bytes a wrap leaves: pattern(5, 1000)
// starts at 1000 % 26 = 12 and gives "mnopq".
std::string pattern(size_t length, size_t from = 0)
{
    std::string s;
    for (size_t i = from; i < from + length; ++i)
        s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

// Lets every queued byte reach the receiver, and a little more.
void deliver(sim::SerialLine& line) { sim::run_for((line.bytes_in_flight() + 2) * line.character_cycles()); }

double ms_since(uint64_t start) { return static_cast<double>(sim::now() - start) / sim::cycles_from_ms(1); }

// Keeps writes in their order and drops reads. The subtraction is unsigned: an address below
// `base` wraps to a huge value, so the one comparison checks both ends of the window.
std::vector<sim::BusAccess> writes_in(const std::vector<sim::BusAccess>& log, uint32_t base, uint32_t size)
{
    std::vector<sim::BusAccess> out;
    for (const sim::BusAccess& a : log)
        if (a.write && a.address - base < size)
            out.push_back(a);
    return out;
}

// ------------------------------------------------------------------ opening a port

struct InitCase {
    const char* name;
    uint32_t port;
    uint32_t baud;
    // 0 divides the core clock by 4, 1 by 1, 2 by 2 and 3 by 8; cycles_per_pclk must agree with
    // it.
    uint32_t pclksel_field;  // written into the port's PCLKSEL field before the call
    uint32_t divisor;
    uint32_t fdr;  // MULVAL << 4 | DIVADDVAL; 0x10 leaves the fraction off
    uint32_t cycles_per_pclk;
    uint32_t pinsel_offset, pinsel_mask, pinsel_value;
    uint32_t pconp_bit;  // 0: none
    IRQn_Type irq;
};

void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

// Divisors already within 0.5 % of their rate stay as they were; 115200 at 25 MHz and at
// 12.5 MHz takes the fraction 5/14 (115 132 baud, -0.06 %).
const InitCase kInitCases[] = {
    {"uart1_115200", 1, 115200, 0, 10, 0xE5, 4, 0x10, 0xFu, 0xAu, 0, UART1_IRQn},
    {"uart3_57600", 3, 57600, 0, 27, 0x10, 4, 0x04, 0xFu << 18, 0xFu << 18, 25, UART3_IRQn},
    {"uart0_19200", 0, 19200, 0, 81, 0x10, 4, 0x00, 0xFu << 4, 0x5u << 4, 0, UART0_IRQn},
    {"uart2_9600", 2, 9600, 0, 162, 0x10, 4, 0x00, 0xFu << 20, 0xAu << 20, 24, UART2_IRQn},
    {"uart1_115200_cclk", 1, 115200, 1, 54, 0x10, 1, 0x10, 0xFu, 0xAu, 0, UART1_IRQn},
    {"uart1_115200_cclk_div8", 1, 115200, 3, 5, 0xE5, 8, 0x10, 0xFu, 0xAu, 0, UART1_IRQn},
    {"uart3_115200_cclk_div2", 3, 115200, 2, 27, 0x10, 2, 0x04, 0xFu << 18, 0xFu << 18, 25, UART3_IRQn},
    {"uart2_38400", 2, 38400, 0, 23, 0xDA, 4, 0x00, 0xFu << 20, 0xAu << 20, 24, UART2_IRQn},
    {"uart0_zero_baud", 0, 0, 0, 0, 0x10, 4, 0x00, 0xFu << 4, 0x5u << 4, 0, UART0_IRQn},
};

// The two bits are cleared before the new value goes in, and the rest of the register is kept.
// Ports 0 and 1 sit in PCLKSEL0, 2 and 3 in PCLKSEL1.
void set_pclk_field(uint32_t port, uint32_t field)
{
    switch (port) {
    case 0: LPC_SC->PCLKSEL0 = (LPC_SC->PCLKSEL0 & ~(3u << 6)) | field << 6; break;
    case 1: LPC_SC->PCLKSEL0 = (LPC_SC->PCLKSEL0 & ~(3u << 8)) | field << 8; break;
    case 2: LPC_SC->PCLKSEL1 = (LPC_SC->PCLKSEL1 & ~(3u << 16)) | field << 16; break;
    default: LPC_SC->PCLKSEL1 = (LPC_SC->PCLKSEL1 & ~(3u << 18)) | field << 18; break;
    }
}

class UartInit : public ::testing::TestWithParam<InitCase> {};

TEST_P(UartInit, ProgramsPinsPowerDivisorAndInterrupts)
{
    power_up_board();
    const InitCase& c = GetParam();
    // Must come before UART_init, because the expected divisor depends on this clock. At 115200
    // baud, field 0 wants 10 with a fraction, field 1 wants 54 without one.
    set_pclk_field(c.port, c.pclksel_field);
    // The port's field starts at 11 in every pin; another pin's function must survive.
    reg32& pinsel = c.pinsel_offset == 0x00 ? LPC_PINCON->PINSEL0
                    : c.pinsel_offset == 0x04 ? LPC_PINCON->PINSEL1
                                              : LPC_PINCON->PINSEL4;
    // Bits 17:16 stand for the other pin. They lie outside each mask in the table, the nearest of
    // which begins at bit 18. The port's own bits start as ones, so a function merely ORed in
    // shows wherever it should have a zero.
    pinsel = 0x00030000u | c.pinsel_mask;

    std::vector<sim::BusAccess> log;
    sim::record_bus(&log);
    EXPECT_EQ(UART_init(c.port, c.baud), 1u);
    sim::record_bus(nullptr);

    const uint32_t base = kUartBase[c.port];
    // LCR 0x83 opens the divisor latch, which turns offsets 0x04 and 0x00 into DLM and DLL; LCR
    // 0x03 closes it, and 0x04 is IER again. Comparing whole lists also fails on an extra or a
    // repeated write. Divisor 162 appears as DLM 0, DLL 0xA2.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {base + 0x0C, 0x83}, {base + 0x04, c.divisor >> 8}, {base + 0x00, c.divisor & 0xFF}, {base + 0x28, c.fdr},
        {base + 0x0C, 0x03}, {base + 0x08, 0x07},           {base + 0x04, 0x07},
    };
    std::vector<std::pair<uint32_t, uint32_t>> written;
    for (const sim::BusAccess& a : writes_in(log, base, 0x34))
        written.emplace_back(a.address, a.value);
    EXPECT_EQ(written, expected) << "LCR 0x83, DLM, DLL, FDR, LCR 0x03, FCR 0x07, IER 0x07";

    // The word at NVIC_BASE enables interrupts 0 to 31, one bit each, and the UART lines fall in
    // it. The search stops at the first 0x07 written to offset 0x04. That is IER and not DLM,
    // because the table's divisors are below 256 and give DLM 0.
    bool enabled_before_ier = false;
    for (const sim::BusAccess& a : log) {
        if (a.write && a.address == NVIC_BASE && (a.value & (1u << c.irq)) != 0)
            enabled_before_ier = true;
        if (a.write && a.address == base + 0x04 && a.value == 0x07)
            break;
    }
    EXPECT_TRUE(enabled_before_ier) << "the NVIC line is enabled before IER";
    EXPECT_TRUE(sim::cpu::is_enabled_irq(c.irq));

    EXPECT_EQ(static_cast<uint32_t>(pinsel) & c.pinsel_mask, c.pinsel_value);
    EXPECT_EQ(static_cast<uint32_t>(pinsel) & ~c.pinsel_mask, 0x00030000u) << "another pin's field kept";
    if (c.pconp_bit != 0) {
        EXPECT_NE(LPC_SC->PCONP & (1u << c.pconp_bit), 0u);
    }

    if (c.divisor != 0) {
        // Ten bit times of 16 peripheral clocks per divisor step, stretched by the fraction.
        const double fraction = 1.0 + static_cast<double>(c.fdr & 0xFu) / (c.fdr >> 4);
        // For uart1_115200, 0xE5 gives 1 + 5/14, and 10 * 16 * 10 * 4 * 1.35714 rounds to 8686
        // core cycles a character.
        EXPECT_EQ(sim::serial_line(static_cast<int>(c.port)).character_cycles(),
                  static_cast<uint64_t>(llround(10.0 * 16 * c.divisor * c.cycles_per_pclk * fraction)));
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, UartInit, ::testing::ValuesIn(kInitCases),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

struct Divider {
    uint32_t divisor;
    uint32_t fdr;
};

constexpr double kPclk = 25e6;

// The divisor and fractional divider that UART_init writes for `baud` on UART2.
Divider programmed(uint32_t baud)
{
    // Takes the driver's choice off the bus, because the divisor latch is closed again when
    // UART_init returns.
    std::vector<sim::BusAccess> log;
    sim::record_bus(&log);
    UART_init(2, baud);
    sim::record_bus(nullptr);
    // With the latch open, the first writes at offsets 0x04 and 0x00 are DLM and DLL.
    Divider d{0, 0x10};
    // Offset 0x04 is written again as IER once the latch is closed. Without the flag that 0x07
    // would be ORed into the divisor as 0x700.
    bool dlm = false;
    bool dll = false;
    for (const sim::BusAccess& a : writes_in(log, LPC_UART2_BASE, 0x34)) {
        if (a.address == LPC_UART2_BASE + 0x04 && !dlm) {
            d.divisor |= a.value << 8;
            dlm = true;
        } else if (a.address == LPC_UART2_BASE + 0x00 && !dll) {
            d.divisor |= a.value;
            dll = true;
        } else if (a.address == LPC_UART2_BASE + 0x28) {
            d.fdr = a.value;
        }
    }
    return d;
}

// A divisor step is 16 clocks, stretched by 1 + divadd / mul: 25 MHz with 10, 14 and 5 gives about
// 115132. `divisor` and `mul` must not be 0.
double rate(double pclk, uint32_t divisor, uint32_t mul, uint32_t divadd)
{
    return pclk / (16.0 * divisor * (1.0 + static_cast<double>(divadd) / mul));
}

double rate(const Divider& d) { return rate(kPclk, d.divisor, d.fdr >> 4, d.fdr & 0xFu); }

double error_of(double r, uint32_t baud) { return std::fabs(r - baud) / baud; }

// The smallest error any divisor latch and fraction the chip allows can give.
double best_possible_error(uint32_t baud)
{
    // Tries the lot: 120 pairs of mul and divadd, each with up to 65535 divisors, so nearly eight
    // million rates per call. With a fraction on, divisors start at 3, the least the chip allows.
    // A divadd of 0 gives the same rate for each mul, which costs time but changes no result.
    double best = 1e9;
    for (uint32_t mul = 1; mul <= 15; ++mul)
        for (uint32_t divadd = 0; divadd < mul; ++divadd)
            for (uint32_t divisor = divadd == 0 ? 1 : 3; divisor <= 0xFFFF; ++divisor)
                best = std::min(best, error_of(rate(kPclk, divisor, mul, divadd), baud));
    return best;
}

}  // namespace

// The console's and the module's rates from the 25 MHz peripheral clock.
TEST(UartRate, EveryNominalRateRunsWithinHalfAPercentAnd115200WithinATenth)
{
    power_up_board();
    for (uint32_t baud : {9600u, 19200u, 57600u, 115200u}) {
        const Divider d = programmed(baud);
        // 9600 with divisor 162 runs at about 9645, 0.47 % fast, so the wide limit is nearly used
        // up; 115200 needs its fraction to meet the narrow one.
        EXPECT_LT(error_of(rate(d), baud), baud == 115200u ? 0.001 : 0.005) << baud;
        EXPECT_TRUE((d.fdr & 0xFu) == 0 || d.divisor >= 3) << baud << ": a fraction needs a divisor of 3 or more";
    }
}

// A whole divisor within 0.5 % stays; any other rate gets the closest pair the chip has.
TEST(UartRate, OtherRatesGetTheClosestDividerPair)
{
    power_up_board();
    for (uint32_t baud : {300u, 1200u, 2400u, 4800u, 14400u, 38400u, 76800u, 230400u, 460800u, 921600u, 1562500u}) {
        const Divider d = programmed(baud);
        // Rounded down: 1562500 / 38400 is 40.69, so 40, which runs 1.7 % fast and sends the rate
        // to the fraction branch. For 4800 it is 325, 0.16 % off, and must stay without a
        // fraction.
        const uint32_t whole = static_cast<uint32_t>(kPclk / 16) / baud;
        if (error_of(rate(kPclk, whole, 1, 0), baud) <= 0.005) {
            EXPECT_EQ(d.divisor, whole) << baud;
            EXPECT_EQ(d.fdr, 0x10u) << baud;
        } else {
            // Compares errors and not register values, since several pairs give the same rate,
            // such as 1/2 and 2/4. The tiny margin absorbs floating-point rounding.
            EXPECT_NEAR(error_of(rate(d), baud), best_possible_error(baud), 1e-12) << baud;
            EXPECT_TRUE((d.fdr & 0xFu) == 0 || d.divisor >= 3) << baud;
        }
    }
}

// 4 is the first number past the last port and 0xFFFFFFFF the largest. The log holds reads as
// well, so an empty one means that the bus was not touched.
TEST(UartInitRefused, PortFourWritesNothing)
{
    power_up_board();
    std::vector<sim::BusAccess> log;
    sim::record_bus(&log);
    EXPECT_EQ(UART_init(4, 9600), 0u);
    EXPECT_EQ(UART_init(0xFFFFFFFFu, 115200), 0u);
    sim::record_bus(nullptr);
    EXPECT_TRUE(log.empty());
}

// ------------------------------------------------------------------ the receive ring

TEST(UartRing, WrapsAtOneThousand)
{
    power_up_board();
    ASSERT_EQ(UART_init(0, 115200), 1u);
    sim::SerialLine& line = sim::serial_line(0);
    // The count is also the index of the next byte, so it returns to 0 with the 1000th: a full
    // ring then reads like an empty one. The first 999 bytes stop one short of that, with the last
    // at index 998.
    line.send_to_chip(pattern(999));
    deliver(line);
    EXPECT_EQ(UART0Count, 999u);
    EXPECT_EQ(UART0Buffer[998], static_cast<uint8_t>(pattern(999)[998]));

    line.send_to_chip("X");
    deliver(line);
    EXPECT_EQ(UART0Buffer[999], 'X') << "the 1000th byte lands at index 999";
    EXPECT_EQ(UART0Count, 0u);

    line.send_to_chip("Y");
    deliver(line);
    EXPECT_EQ(UART0Buffer[0], 'Y') << "the 1001st lands at index 0";
    EXPECT_EQ(UART0Count, 1u);
}

// ------------------------------------------------------------------ captures

struct CaptureCase {
    const char* name;
    std::string arriving;
    // Long enough for the whole text: 1005 bytes at about 87 us each need some 87 ms, hence 100.
    uint32_t timeout_ms;
    // What the capture returns is the ring's count, so 1005 bytes give 5 and exactly 1000 give 0.
    uint32_t count;
    std::string text;
};

void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.name; }

const CaptureCase kCaptureCases[] = {
    {"nothing", "", 10, 0, ""},
    {"short_reply", "AOK\r\n", 10, 5, "AOK\r\n"},
    {"nul_is_data", "AB\0CD"s, 10, 5, "AB\0CD"s},
    {"wraps_past_1000", pattern(1005), 100, 5, pattern(5, 1000)},
    {"exactly_1000", pattern(1000), 100, 0, ""},
};

class UartCapture : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(UartCapture, ReturnsTheCountAndTheText)
{
    power_up_board();
    const CaptureCase& c = GetParam();
    ASSERT_EQ(UART_init(0, 115200), 1u);
    // Queued, not yet received: the bytes arrive in virtual time while UART_Scanf waits.
    sim::serial_line(0).send_to_chip(c.arriving);

    char text[UART_RX_BUFFER];
    memset(text, '#', sizeof text);
    EXPECT_EQ(UART_Scanf(0, text, c.timeout_ms), c.count);
    // Built with the length, because the text may hold a NUL that would end a plain C string.
    EXPECT_EQ(std::string(text, c.count), c.text);
    EXPECT_EQ(text[c.count], '\0') << "a terminator follows the bytes";
    EXPECT_EQ(UART0Count, 0u) << "the ring is cleared afterwards";
    for (uint32_t i = 0; i < UART_RX_BUFFER; ++i)
        ASSERT_EQ(UART0Buffer[i], 0u) << "index " << i;
}

INSTANTIATE_TEST_SUITE_P(Windows, UartCapture, ::testing::ValuesIn(kCaptureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UartCaptureTiming, OneQuietPauseEndsIt)
{
    power_up_board();
    ASSERT_EQ(UART_init(0, 115200), 1u);
    sim::serial_line(0).send_to_chip("hello");
    char text[UART_RX_BUFFER];
    const uint64_t start = sim::now();
    EXPECT_EQ(UART_Scanf(0, text, 10), 5u);
    EXPECT_NEAR(ms_since(start), 15.0, 0.15) << "the timeout, then one 5 ms pause";
}

TEST(UartCaptureTiming, GoesOnWhileBytesKeepComing)
{
    power_up_board();
    ASSERT_EQ(UART_init(0, 115200), 1u);
    sim::SerialLine& line = sim::serial_line(0);
    const std::string burst = pattern(200);  // about 16.6 ms on the wire
    line.send_to_chip(burst);
    char text[UART_RX_BUFFER];
    const uint64_t start = sim::now();
    // The time-out ends with most of the burst still to come, so the full text depends on the
    // pauses that follow.
    EXPECT_EQ(UART_Scanf(0, text, 5), 200u);
    EXPECT_EQ(std::string(text), burst);
    // Samples at 10, 15 and 20 ms see new bytes; the pause ending at 25 ms sees none.
    EXPECT_NEAR(ms_since(start), 25.0, 0.25);
}

TEST(UartCaptureTiming, APeerThatNeverPausesCannotHoldItPastItsBound)
{
    power_up_board();
    ASSERT_EQ(UART_init(0, 9600), 1u);  // about 1.04 ms per byte
    // At this rate 2500 bytes last about 2.6 s, well past the 1.1 s bound, so the line does not
    // fall quiet during the capture.
    const std::string stream = pattern(2500);
    sim::serial_line(0).send_to_chip(stream);
    char text[UART_RX_BUFFER];
    const uint64_t start = sim::now();
    const uint32_t count = UART_Scanf(0, text, 100);
    const double elapsed = ms_since(start);
    EXPECT_GE(elapsed, 1100.0 * 0.99);
    EXPECT_LE(elapsed, 1100.0 * 1.01) << "1000 ms after the timeout at the latest";
    // About 1060 bytes arrived: the text holds those after the wrap at 1000.
    EXPECT_GT(count, 0u);
    // 1060 less 1000 leaves about 60; the limit of 200 gives room for timing but would catch a
    // count that had not wrapped.
    EXPECT_LT(count, 200u);
    EXPECT_EQ(std::string(text), stream.substr(1000, count));
}

TEST(UartCapture, BytesBetweenCapturesWaitInTheFifoAndOpenTheNext)
{
    power_up_board();
    ASSERT_EQ(UART_init(0, 115200), 1u);
    sim::SerialLine& line = sim::serial_line(0);
    char text[UART_RX_BUFFER];
    // This empty capture closes the window that UART_init left open; without it the interrupts
    // would move "early" into the ring.
    EXPECT_EQ(UART_Scanf(0, text, 1), 0u);

    line.send_to_chip("early");
    deliver(line);
    EXPECT_EQ(UART0Count, 0u) << "receive interrupts are off between captures";

    line.send_to_chip("+late");
    EXPECT_EQ(UART_Scanf(0, text, 10), 10u);
    EXPECT_STREQ(text, "early+late");
}

// A capture on the window that UART_ReceiveStart opened keeps what came before it began,
// however much more than the FIFO holds.
TEST(UartCapture, ACaptureOnAnOpenWindowKeepsWhatCameSinceItsStart)
{
    power_up_board();
    ASSERT_EQ(UART_init(0, 115200), 1u);
    sim::SerialLine& line = sim::serial_line(0);
    UART_ReceiveStop(0);
    UART_ReceiveStart(0);
    // Forty bytes are more than twice the FIFO, so they survive only if interrupts carry them into
    // the ring as they arrive.
    const std::string early = pattern(40);
    line.send_to_chip(early);
    deliver(line);
    line.send_to_chip("+late");
    char text[UART_RX_BUFFER];
    EXPECT_EQ(UART_ReceiveCapture(0, text, 10), early.size() + 5);
    EXPECT_EQ(std::string(text), early + "+late");
    EXPECT_EQ(LPC_UART0->IER, 0x06u) << "receive interrupts are off afterwards";
    EXPECT_EQ(UART0Count, 0u);
}

TEST(UartLineStatus, OverrunStoresTheStatusDropsOneByteAndKeepsTheCount)
{
    power_up_board();
    ASSERT_EQ(UART_init(0, 115200), 1u);
    UART_ReceiveStop(0);  // receive interrupts off: the FIFO fills
    sim::SerialLine& line = sim::serial_line(0);
    const std::string sent = pattern(17);  // 16 fill the FIFO, the 17th overruns
    line.send_to_chip(sent);
    deliver(line);
    // 0x01 + 0x02 + 0x20 + 0x40. The line status interrupt stays enabled when the receive one is
    // off, so the overrun is stored although no byte reaches the ring.
    EXPECT_EQ(UART0Status, 0x63u) << "RDR, OE, THRE, TEMT";
    EXPECT_EQ(UART0Count, 0u);

    char text[UART_RX_BUFFER];
    EXPECT_EQ(UART_Scanf(0, text, 1), 15u) << "the head byte was dropped, the 17th lost";
    // The bytes b to p: 'a' was read away with the error and 'q' found no room.
    EXPECT_EQ(std::string(text), sent.substr(1, 15));
}

TEST(UartLineStatus, TimeOutSetsBit8MovesTheWaitingBytesAndAnErrorClearsIt)
{
    power_up_board();
    ASSERT_EQ(UART_init(0, 115200), 1u);
    // Bit 0 keeps the FIFO enabled and bits 7:6 set the trigger level. This must follow UART_init,
    // which writes 0x07 to the same register.
    LPC_UART0->FCR = 0xC1;  // trigger at 14: three bytes raise no data interrupt, only a time-out
    sim::SerialLine& line = sim::serial_line(0);
    line.send_to_chip("xyz");
    deliver(line);
    // The time-out comes after several silent character times. deliver leaves about two, so six
    // more make sure of it.
    sim::run_for(6 * line.character_cycles());
    EXPECT_EQ(UART0Status, 0x100u);
    EXPECT_EQ(UART0Count, 3u) << "the time-out took the waiting bytes";
    EXPECT_EQ(UART0Buffer[0], 'x');
    EXPECT_EQ(UART0Buffer[1], 'y');
    EXPECT_EQ(UART0Buffer[2], 'z');
    EXPECT_EQ(LPC_UART0->LSR & LSR_RDR, 0u);

    // The error is set before the byte that is to carry it.
    line.inject_line_error(LSR_FE);
    line.send_to_chip("q");
    deliver(line);
    EXPECT_EQ(UART0Status & 0x100u, 0u) << "the error store replaced the word";
    EXPECT_NE(UART0Status & LSR_FE, 0u);
    EXPECT_EQ(UART0Count, 3u) << "the faulty byte was dropped";
}

// ------------------------------------------------------------------ sending

TEST(UartSend, LengthZeroSendsNothing)
{
    power_up_board();
    ASSERT_EQ(UART_init(0, 115200), 1u);
    sim::run_for(1000);
    uint8_t byte = 'x';
    std::vector<sim::BusAccess> log;
    const uint64_t start = sim::now();
    sim::record_bus(&log);
    UART_Send(0, &byte, 0);
    sim::record_bus(nullptr);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(sim::now(), start);
    EXPECT_EQ(UART0TxEmpty, 1u);
}

TEST(UartSend, ABlockGoesOutInOrderBackToBack)
{
    power_up_board();
    ASSERT_EQ(UART_init(0, 115200), 1u);
    sim::SerialLine& line = sim::serial_line(0);
    LineRecorder peer;
    line.attach(&peer);
    std::string block = "Corvane 0123456789";
    const uint64_t cc = line.character_cycles();

    const uint64_t start = sim::now();
    UART_Send(0, reinterpret_cast<uint8_t*>(block.data()), static_cast<uint32_t>(block.size()));
    const uint64_t returned = sim::now() - start;
    EXPECT_LT(peer.bytes.size(), block.size()) << "returns once the last byte is written, not sent";
    EXPECT_LE(returned, block.size() * cc);

    // Time for the bytes that the transmitter still holds at the return; if more than about three
    // were waiting, the comparison below would fail.
    sim::run_for(3 * cc);
    EXPECT_EQ(peer.bytes, block);
    for (size_t i = 1; i < peer.at.size(); ++i) {
        // Stop bits closer than one character time are impossible on the wire; more than 200
        // cycles beyond it means that the sender left the line idle between bytes.
        EXPECT_GE(peer.at[i] - peer.at[i - 1], cc);
        EXPECT_LE(peer.at[i] - peer.at[i - 1], cc + 200) << "byte " << i << " waited";
    }
}

// ------------------------------------------------------------------ clearing

TEST(UartClear, ZeroesExactlyThePortsRing)
{
    power_up_board();
    volatile uint8_t* rings[4] = {UART0Buffer, UART1Buffer, UART2Buffer, UART3Buffer};
    // Non-zero throughout, so that a clear which misses a byte or strays into another ring shows.
    for (volatile uint8_t* ring : rings)
        for (uint32_t i = 0; i < UART_RX_BUFFER; ++i)
            ring[i] = 0xAA;
    UART2Count = 7;
    UART1Count = 3;

    UARTClear(2);
    UARTClear(4);
    EXPECT_EQ(UART2Count, 0u);
    EXPECT_EQ(UART1Count, 3u);
    for (int port = 0; port < 4; ++port)
        for (uint32_t i = 0; i < UART_RX_BUFFER; ++i)
            ASSERT_EQ(rings[port][i], port == 2 ? 0u : 0xAAu) << "port " << port << " index " << i;
}

TEST(UartClear, BufferClearWritesExactlySizeZeros)
{
    char buffer[8];
    memset(buffer, 'x', sizeof buffer);
    // Starts one byte in, so both sides are guarded: index 0 and indexes 6 and 7 must keep their
    // x.
    bufferClear(buffer + 1, 5);
    EXPECT_EQ(std::string(buffer, sizeof buffer), "x\0\0\0\0\0xx"s);
}

// ------------------------------------------------------------------ caller-driven receive

TEST(UartReceive, PeekSeesTheBytesSinceStartWithoutChangingState)
{
    power_up_board();
    ASSERT_EQ(UART_init(2, 57600), 1u);
    sim::SerialLine& line = sim::serial_line(2);
    // UART_init leaves receiving on, so these bytes land in the ring, and UART_ReceiveStart must
    // drop them.
    line.send_to_chip("stale");
    deliver(line);

    UART_ReceiveStart(2);
    EXPECT_EQ(UART2Count, 0u);
    EXPECT_EQ(LPC_UART2->IER, 0x07u);
    const std::string reply = "AOK\r\n<2.31> ";
    line.send_to_chip(reply);

    char text[UART_RX_BUFFER];
    std::vector<uint32_t> seen;
    bool complete = false;
    // Twelve bytes at 57600 baud take about 2 ms, so the 1 ms steps catch the reply part way; the
    // bound of 50 only stops the wait for a reply that does not complete.
    for (int ms = 0; ms < 50 && !complete; ++ms) {
        Utils_delayMs(1);
        seen.push_back(UART_ReceivePeek(2, text));
        // strlen works as a check because the reply holds no NUL; the peek must end its text each
        // time.
        ASSERT_EQ(strlen(text), seen.back());
        ASSERT_EQ(std::string(text), reply.substr(0, seen.back()));
        complete = strstr(text, "<2.31> ") != nullptr;
    }
    ASSERT_TRUE(complete);
    EXPECT_LT(seen.front(), reply.size()) << "the reply is seen while it arrives";
    for (size_t i = 1; i < seen.size(); ++i)
        EXPECT_GE(seen[i], seen[i - 1]);

    EXPECT_EQ(UART_ReceivePeek(2, text), reply.size());
    EXPECT_EQ(UART2Count, reply.size());
    EXPECT_EQ(LPC_UART2->IER, 0x07u);

    UART_ReceiveStop(2);
    EXPECT_EQ(LPC_UART2->IER, 0x06u);
    EXPECT_EQ(UART2Count, 0u);
    EXPECT_EQ(UART2Buffer[0], 0u);
    line.send_to_chip("late");
    deliver(line);
    EXPECT_EQ(UART2Count, 0u) << "after the stop bytes wait in the FIFO";
    EXPECT_EQ(UART_Scanf(2, text, 1), 4u);
    EXPECT_STREQ(text, "late");
}

TEST(UartReceive, PortsAboveThreeAreIgnored)
{
    power_up_board();
    char text[8];
    // Filled so that even a terminator written by the refused calls would show.
    memset(text, '#', sizeof text);
    std::vector<sim::BusAccess> log;
    sim::record_bus(&log);
    UART_ReceiveStart(4);
    EXPECT_EQ(UART_ReceivePeek(4, text), 0u);
    UART_ReceiveStop(7);
    const uint64_t start = sim::now();
    EXPECT_EQ(UART_Scanf(4, text, 100), 0u);
    EXPECT_EQ(sim::now(), start) << "no wait either";
    uint8_t byte = 'x';
    UART_Send(4, &byte, 1);
    sim::record_bus(nullptr);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(std::string(text, sizeof text), "########");
}

// ------------------------------------------------------------------ stream reader

// Types `text` on UART1's receive line and lets every byte reach the ring.
void arrive(const std::string& text)
{
    sim::SerialLine& line = sim::serial_line(1);
    line.send_to_chip(text);
    deliver(line);
}

struct StreamRead {
    std::string bytes;
    bool lost = false;
};

// Everything that waits on UART1, in reads of at most `size` bytes.
StreamRead read_all(UartStream& stream, uint32_t size = 64)
{
    StreamRead r;
    uint8_t buffer[UART_RX_BUFFER];
    for (;;) {
        bool lost = false;
        const uint32_t n = UART_StreamRead(UART_PORT1, &stream, buffer, size, &lost);
        // Gathered before the exit test, so a loss reported together with zero bytes still counts.
        r.lost = r.lost || lost;
        if (n == 0)
            return r;
        EXPECT_LE(n, size);
        r.bytes.append(reinterpret_cast<const char*>(buffer), n);
    }
}

class UartStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        power_up_board();
        ASSERT_EQ(UART_init(UART_PORT1, 115200), 1u);
    }
    UartStream stream{};
};

TEST_F(UartStreamTest, StartsAtWhatComesFromThenOn)
{
    // Already in the ring at the start, which must mark the present position and not index 0.
    arrive("before");
    UART_StreamStart(UART_PORT1, &stream);
    arrive("after");
    const StreamRead r = read_all(stream);
    EXPECT_EQ(r.bytes, "after");
    EXPECT_FALSE(r.lost);
}

TEST_F(UartStreamTest, ReadsEveryByteInOrderRoundTheRing)
{
    arrive(pattern(700));  // the ring's count stands at 700 when the reader starts
    UART_StreamStart(UART_PORT1, &stream);
    std::string all;
    // Four rounds take the ring from 700 to 3300, past its end three times, and each stays below
    // 1000 so that nothing is overwritten unread. Full reads of 7 from index 700 reach 994, where
    // the next seven bytes run over the end into index 0.
    for (size_t sent = 0; sent < 2600; sent += 650) {
        arrive(pattern(650, sent));
        const StreamRead r = read_all(stream, 7);
        EXPECT_FALSE(r.lost) << "at " << sent;
        all += r.bytes;
    }
    EXPECT_EQ(all, pattern(2600));
}

TEST_F(UartStreamTest, AWholeRingWaitsForItsRead)
{
    UART_StreamStart(UART_PORT1, &stream);
    // After exactly 1000 bytes the count is back where the reader started, so the count alone
    // would say that nothing came; the read must tell a full ring from an empty one.
    arrive(pattern(UART_RX_BUFFER));
    const StreamRead r = read_all(stream);
    EXPECT_FALSE(r.lost);
    EXPECT_EQ(r.bytes, pattern(UART_RX_BUFFER));
}

TEST_F(UartStreamTest, WhatTheRingOverwroteIsSkippedAndSaidLost)
{
    UART_StreamStart(UART_PORT1, &stream);
    // The last 234 bytes overwrite the first 234, which leaves bytes 234 to 1233.
    arrive(pattern(1234));
    const StreamRead r = read_all(stream);
    EXPECT_TRUE(r.lost);
    EXPECT_EQ(r.bytes, pattern(UART_RX_BUFFER, 234)) << "the newest ring's worth is kept";

    // The loss is said once: after catching up, the reader goes on in order.
    arrive("next");
    const StreamRead later = read_all(stream);
    EXPECT_FALSE(later.lost);
    EXPECT_EQ(later.bytes, "next");
}

TEST_F(UartStreamTest, APortAboveThreeReadsNothing)
{
    UART_StreamStart(UART_PORT1, &stream);
    arrive("abc");
    uint8_t buffer[8];
    // Starts true, so the refused read must clear it.
    bool lost = true;
    EXPECT_EQ(UART_StreamRead(4, &stream, buffer, sizeof buffer, &lost), 0u);
    EXPECT_FALSE(lost);
    EXPECT_EQ(read_all(stream).bytes, "abc") << "the port's own reader kept its place";
}

}  // namespace
