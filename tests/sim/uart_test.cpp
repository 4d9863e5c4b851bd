// UART models through the device header: rate, FIFOs, interrupt identities and
// their clearing, THRE and CTI timing, line errors, the wire side.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "LPC17xx.h"
#include "chip.h"
#include "sim/board/trace.h"
#include "sim/core/clock.h"
#include "sim/core/machine.h"
#include "sim/core/registers.h"
#include "sim/periph/serial_peer.h"
#include "sim/periph/uart.h"

namespace {

// 57600 nominal at PCLK 25 MHz: divisor 27, 16 x 27 / 25 MHz = 17.28 us a bit.
constexpr uint64_t kBit = 1728;
constexpr uint64_t kChar = 10 * kBit;  // 172.8 us
// An access moves the clock on by this much before it takes effect, which is why access_at() stops
// the clock that far short of its target.
constexpr uint64_t kAccess = sim::cost::kRegisterAccess;

// IIR as read with the FIFOs on: bits 7:6 set, bit 0 clear while something is pending, the
// identity in bits 3:1. So 0xC4 is identity 2 and 0xCC identity 6. With FCR0 clear the top bits go
// too, and idle reads 0x01.
constexpr uint32_t kIdle = 0xC1, kRls = 0xC6, kRda = 0xC4, kCti = 0xCC, kThre = 0xC2;

// Stands at the far end of the wire and stamps each byte with the cycle it was delivered, so a
// test can check both the order and the timing.
struct Recorder : sim::SerialPeer {
    std::vector<std::pair<uint64_t, uint8_t>> bytes;
    void on_byte_from_chip(uint8_t byte) override { bytes.emplace_back(sim::now(), byte); }
    std::string text() const
    {
        std::string s;
        for (const auto& b : bytes)
            s += static_cast<char>(b.second);
        return s;
    }
};

// Sets the divisor and 8N1, then the FIFOs and the interrupt enables. Enabling THRE while THR is
// empty raises it at once, so the closing IIR read lets a test start with nothing pending.
template <typename U>
void open(U* u, uint32_t divisor, uint32_t fcr, uint32_t ier)
{
    // Bit 7 (DLAB) maps DLL and DLM over the addresses of THR/RBR and IER. Without it the two
    // divisor writes would send a byte and change the interrupt enables.
    u->LCR = 0x83;
    u->DLM = divisor >> 8;
    u->DLL = divisor & 0xFF;
    // Clearing DLAB gives THR, RBR and IER their addresses back and keeps the 8N1 frame, so this
    // has to come before the IER write below.
    u->LCR = 0x03;
    u->FCR = fcr;
    u->IER = ier;
    (void)static_cast<uint32_t>(u->IIR);  // takes the THRE that enabling it raised
}

// UART3 as the firmware opens it for the module, at 57600.
void open_uart3(uint32_t fcr = 0x07, uint32_t ier = 0x07)
{
    chip::clocks_100mhz();
    // Power comes before open(), because a UART without its PCONP bit ignores register writes and
    // would keep its reset settings.
    LPC_SC->PCONP |= 1u << 25;
    open(LPC_UART3, 27, fcr, ier);
}

// Leaves the clock so that the next register access happens at cycle `t`.
void access_at(uint64_t t) { sim::run_until(t - kAccess); }

sim::SerialLine& line3() { return sim::serial_line(3); }

TEST(Uart, ResetValues)
{
    sim::power_up();
    EXPECT_EQ(LPC_UART0->IER, 0u);
    EXPECT_EQ(LPC_UART0->IIR, 0x01u);
    EXPECT_EQ(LPC_UART0->LCR, 0u);
    EXPECT_EQ(LPC_UART0->LSR, 0x60u);
    EXPECT_EQ(LPC_UART0->SCR, 0u);
    EXPECT_EQ(LPC_UART0->FDR, 0x10u);
    EXPECT_EQ(LPC_UART0->TER, 0x80u);
    // Start, 5 data and 1 stop bit make 7 bits of 16 PCLK cycles, 112 us. That is 11 200 cycles,
    // so the simulated clock counts 10 ns steps even while the chip runs from the RC oscillator.
    EXPECT_EQ(sim::serial_line(0).character_cycles(), 11'200u) << "IRC: PCLK 1 MHz, divisor 1, 5N1";
    LPC_UART0->LCR = 0x83;
    EXPECT_EQ(LPC_UART0->DLL, 1u);
    EXPECT_EQ(LPC_UART0->DLM, 0u);
    EXPECT_EQ(sim::serial_line(0).character_cycles(), 16'000u) << "8N1";
}

TEST(Uart, DivisorLatchOnlyWhileDlabIsSet)
{
    sim::power_up();
    LPC_UART1->LCR = 0x83;
    LPC_UART1->DLL = 13;
    LPC_UART1->DLM = 2;
    LPC_UART1->LCR = 0x03;
    // IER sits at the address of DLM. The later read of DLM as 2 shows that this write went to the
    // enables and left the latch alone.
    LPC_UART1->IER = 0x05;
    EXPECT_EQ(LPC_UART1->IER, 0x05u);
    LPC_UART1->LCR = 0x83;
    EXPECT_EQ(LPC_UART1->DLL, 13u);
    EXPECT_EQ(LPC_UART1->DLM, 2u);
}

// One row of the rate table. The expected time is bits x 16 x divisor x (1 + DIVADDVAL / MULVAL) x
// core cycles per PCLK. For 0xE5 that is 10 x 16 x 10 x 19/14 x 4 = 8685.7, rounded to 8686.
struct RateCase {
    int uart;
    uint32_t pclk_field;
    uint32_t divisor;
    uint32_t fdr;
    uint32_t lcr;
    uint64_t cycles;
};

class CharacterTime : public testing::TestWithParam<RateCase> {};

TEST_P(CharacterTime, FollowsPclkDivisorFractionAndFrame)
{
    const RateCase& c = GetParam();
    chip::clocks_100mhz();
    LPC_SC->PCONP |= 3u << 24;
    // Bit position of each UART's two-bit clock field: UART0 and UART1 in PCLKSEL0, UART2 and
    // UART3 in PCLKSEL1. Field 0 gives CCLK / 4, 1 gives CCLK and 3 gives CCLK / 8.
    static constexpr uint32_t kShift[4] = {6, 8, 16, 18};
    if (c.uart < 2)
        LPC_SC->PCLKSEL0 = c.pclk_field << kShift[c.uart];
    else
        LPC_SC->PCLKSEL1 = c.pclk_field << kShift[c.uart];
    const uint32_t base[4] = {LPC_UART0_BASE, LPC_UART1_BASE, LPC_UART2_BASE, LPC_UART3_BASE};
    auto* u = CORVANE_BLOCK(LPC_UART_TypeDef, base[c.uart]);
    open(u, c.divisor, 0x07, 0);
    // Written after open(), which leaves 8N1 behind. The character time has to follow later
    // changes of the frame and the fraction, not just the divisor.
    u->LCR = c.lcr;
    u->FDR = c.fdr;
    EXPECT_EQ(sim::serial_line(c.uart).character_cycles(), c.cycles);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, CharacterTime, testing::Values(
    //       uart pclk divisor fdr   lcr   cycles
    RateCase{3,   0,   27,     0x10, 0x03, 17'280},   // 57600 nominal: 172.8 us
    RateCase{1,   0,   13,     0x10, 0x03, 8'320},    // divisor 13 alone: about 120 192 baud
    RateCase{1,   0,   10,     0xE5, 0x03, 8'686},    // 115200 with MULVAL 14, DIVADDVAL 5: 115 132 baud
    RateCase{1,   0,   0,      0x10, 0x03, 640},      // divisor 0 counts as 1
    RateCase{0,   1,   54,     0x10, 0x03, 8'640},    // PCLK = CCLK
    RateCase{2,   3,   6,      0x10, 0x03, 7'680},    // PCLK = CCLK / 8
    RateCase{2,   0,   27,     0x21, 0x03, 25'920},   // DIVADDVAL 1, MULVAL 2: x 1.5
    RateCase{3,   0,   27,     0x10, 0x0F, 20'736},   // 8 bits, parity, 2 stop bits
    RateCase{3,   0,   27,     0x10, 0x00, 12'096},   // 5 bits, 1 stop bit
    RateCase{3,   0,   27,     0x10, 0x04, 12'960})); // 5 bits, 1.5 stop bits
// clang-format on

TEST(UartTransmit, BytesReachThePeerOneCharacterApartInOrder)
{
    open_uart3();
    Recorder peer;
    line3().attach(&peer);
    // With the transmitter idle this byte goes straight to the shift register, so its frame starts
    // at the write. The time is taken right after it, and 'b' and 'c' queue behind.
    LPC_UART3->THR = 'a';
    const uint64_t t0 = sim::now();
    LPC_UART3->THR = 'b';
    LPC_UART3->THR = 'c';
    EXPECT_EQ(LPC_UART3->LSR & 0x60u, 0u) << "THR and shift register busy";
    sim::run_for(4 * kChar);
    const std::vector<std::pair<uint64_t, uint8_t>> expected = {
        {t0 + kChar, 'a'}, {t0 + 2 * kChar, 'b'}, {t0 + 3 * kChar, 'c'}};
    EXPECT_EQ(peer.bytes, expected);
    EXPECT_EQ(LPC_UART3->LSR & 0x60u, 0x60u);

    std::string traced;
    // Bytes sent must also show up in the trace under the UART's own kind, marked "tx".
    for (const auto& r : sim::trace::records())
        if (r.kind == sim::trace::Kind::Uart3 && r.name == "tx")
            traced += r.text;
    EXPECT_EQ(traced, "abc");
}

TEST(UartTransmit, Uart1OutputGoesToTheConsole)
{
    chip::clocks_100mhz();
    open(LPC_UART1, 13, 0x07, 0);
    for (char c : std::string("\nLOG_INFO: hola\r"))
        LPC_UART1->THR = static_cast<uint8_t>(c);
    // 8320 cycles is one character at divisor 13. The 16 characters of the text fit in the shift
    // register and FIFO together, so the loop above need not wait for room.
    sim::run_for(20 * 8320);
    std::string console;
    for (const auto& r : sim::trace::records())
        if (r.kind == sim::trace::Kind::Console)
            console += r.text;
    EXPECT_EQ(console, "\nLOG_INFO: hola\r");
}

TEST(UartTransmit, SixteenBytesWaitBehindTheShiftRegisterTheRestAreLost)
{
    open_uart3();
    Recorder peer;
    line3().attach(&peer);
    // Eighteen characters: '0' moves on to the shift register, '1' to 'G' fill the 16 places of
    // the FIFO, and 'H' finds no room.
    const std::string sent = "0123456789ABCDEFGH";
    for (char c : sent)
        LPC_UART3->THR = static_cast<uint8_t>(c);
    sim::run_for(20 * kChar);
    EXPECT_EQ(peer.text(), sent.substr(0, 17));
}

TEST(UartTransmit, TransmitterStopsWhileTxenIsClear)
{
    open_uart3();
    Recorder peer;
    line3().attach(&peer);
    // Clears TXEN, bit 7. The byte written next is held, not dropped, and its frame starts with
    // the write that sets the bit again.
    LPC_UART3->TER = 0;
    LPC_UART3->THR = 'x';
    sim::run_for(3 * kChar);
    EXPECT_TRUE(peer.bytes.empty());
    LPC_UART3->TER = 0x80;
    const uint64_t t = sim::now();
    sim::run_for(2 * kChar);
    ASSERT_EQ(peer.bytes.size(), 1u);
    EXPECT_EQ(peer.bytes[0].first, t + kChar);
}

// One character in THR: THRE shows in LSR at once, the interrupt one character
// minus the stop bit later.
TEST(UartThre, SingleByteRaisesTheInterruptOneCharacterMinusTheStopBitLater)
{
    open_uart3(0x07, 0x02);
    LPC_UART3->THR = 'a';
    const uint64_t t0 = sim::now();
    EXPECT_EQ(LPC_UART3->LSR & 0x60u, 0x20u) << "THRE set, TEMT clear";
    // Nine of the ten bits: 9 x 1728 = 15 552 cycles after the write. The checks at due - 1 and at
    // due pin the interrupt to that exact cycle.
    const uint64_t due = t0 + kChar - kBit;
    sim::run_until(due - 1);
    EXPECT_FALSE(sim::uart::irq_line(3));
    sim::run_until(due);
    EXPECT_TRUE(sim::uart::irq_line(3));
    EXPECT_EQ(LPC_UART3->IIR, kThre);
    EXPECT_FALSE(sim::uart::irq_line(3)) << "reading IIR while it shows THRE clears it";
    EXPECT_EQ(LPC_UART3->IIR, kIdle);
}

TEST(UartThre, AfterTwoCharactersAtOnceTheInterruptComesAsTheFifoEmpties)
{
    open_uart3(0x07, 0x02);
    LPC_UART3->THR = 'a';
    const uint64_t t0 = sim::now();
    LPC_UART3->THR = 'b';
    LPC_UART3->THR = 'c';
    // 'a' ends after one character and 'b' after two. At that moment 'c' leaves the FIFO, and the
    // interrupt comes with no further delay, unlike the single byte above.
    sim::run_until(t0 + 2 * kChar - 1);
    EXPECT_FALSE(sim::uart::irq_line(3));
    sim::run_until(t0 + 2 * kChar);
    EXPECT_TRUE(sim::uart::irq_line(3)) << "'c' entered the shift register";
    EXPECT_EQ(LPC_UART3->LSR & 0x60u, 0x20u);
}

TEST(UartThre, WritingThrClearsIt)
{
    open_uart3(0x07, 0x02);
    LPC_UART3->THR = 'a';
    sim::run_for(kChar - kBit);
    ASSERT_TRUE(sim::uart::irq_line(3));
    // 'a' is still sending its stop bit here, so 'b' waits in THR and the pending interrupt goes
    // away without a read of IIR.
    LPC_UART3->THR = 'b';
    EXPECT_FALSE(sim::uart::irq_line(3));
    EXPECT_EQ(LPC_UART3->IIR, kIdle);
}

TEST(UartThre, EnablingItWhileThrIsEmptyRaisesItAtOnce)
{
    // Opened with all enables off, so the IIR read in open() had no THRE to take. The interrupt
    // below comes from the change of IER alone.
    open_uart3(0x07, 0x00);
    EXPECT_EQ(LPC_UART3->IIR, kIdle);
    LPC_UART3->IER = 0x02;
    EXPECT_EQ(LPC_UART3->IIR, kThre);
}

TEST(UartReceive, BytesEnterTheFifoAtTheirStopBitBackToBack)
{
    open_uart3(0x07, 0x01);
    line3().send_to_chip("AB");
    // Queuing bytes on the line takes no register access, so this is the cycle at which the start
    // bit of 'A' begins.
    const uint64_t t0 = sim::now();
    EXPECT_EQ(line3().bytes_in_flight(), 2u);
    sim::run_until(t0 + kChar - 1);
    EXPECT_FALSE(sim::uart::irq_line(3));
    sim::run_until(t0 + kChar);
    EXPECT_TRUE(sim::uart::irq_line(3));
    EXPECT_EQ(line3().bytes_in_flight(), 1u);
    // Leaves room for three accesses before 'B' lands: the LSR read, the RBR read and the second
    // LSR read, which falls one access short of its stop bit.
    access_at(t0 + 2 * kChar - 3 * kAccess);
    EXPECT_EQ(LPC_UART3->LSR & 0x01u, 0x01u);
    EXPECT_EQ(LPC_UART3->RBR, uint32_t{'A'});
    EXPECT_EQ(LPC_UART3->LSR & 0x01u, 0x00u) << "'B' still on the wire";
    sim::run_until(t0 + 2 * kChar);
    EXPECT_EQ(LPC_UART3->RBR, uint32_t{'B'});
    EXPECT_FALSE(sim::uart::irq_line(3));

    std::string traced;
    for (const auto& r : sim::trace::records())
        if (r.kind == sim::trace::Kind::Uart3 && r.name == "rx")
            traced += r.text;
    EXPECT_EQ(traced, "AB");
}

TEST(UartReceive, OverrunLosesTheNewByteKeepsTheFifoAndSetsOe)
{
    open_uart3(0x07, 0x07);
    // Sixteen of the eighteen bytes fit. 'G' and 'H' are lost, and what was already in the FIFO
    // stays as it was.
    line3().send_to_chip("0123456789ABCDEFGH");
    sim::run_for(18 * kChar);
    // Line status outranks received data, so RDA stays hidden behind the overrun until LSR has
    // been read.
    EXPECT_EQ(LPC_UART3->IIR, kRls);
    EXPECT_EQ(LPC_UART3->LSR, 0x63u) << "RDR, OE, THRE, TEMT";
    EXPECT_EQ(LPC_UART3->IIR, kRda) << "reading LSR cleared the line status";
    std::string got;
    for (int i = 0; i < 16; ++i)
        got += static_cast<char>(LPC_UART3->RBR);
    EXPECT_EQ(got, "0123456789ABCDEF");
    EXPECT_EQ(LPC_UART3->LSR, 0x60u);
}

// One row for each side of a trigger level. FCR bits 7:6 choose it: 0x07 is 1 byte, 0x47 is 4,
// 0x87 is 8 and 0xC7 is 14.
struct TriggerCase {
    uint32_t fcr;
    int bytes;
    bool rda;
};

class RxTrigger : public testing::TestWithParam<TriggerCase> {};

TEST_P(RxTrigger, RdaOnceTheLevelReachesTheTrigger)
{
    const TriggerCase& c = GetParam();
    open_uart3(c.fcr, 0x01);
    line3().send_to_chip(std::string(static_cast<size_t>(c.bytes), 'x'));
    // Stops as the last byte lands. Running on for four more characters would bring in the
    // character time-out, and the rows below the trigger would no longer read idle.
    sim::run_for(static_cast<uint64_t>(c.bytes) * kChar);
    EXPECT_EQ(LPC_UART3->IIR, c.rda ? kRda : kIdle);
    EXPECT_EQ(sim::uart::irq_line(3), c.rda);
}

INSTANTIATE_TEST_SUITE_P(Table, RxTrigger,
                         testing::Values(TriggerCase{0x07, 1, true}, TriggerCase{0x47, 3, false},
                                         TriggerCase{0x47, 4, true}, TriggerCase{0x87, 7, false},
                                         TriggerCase{0x87, 8, true}, TriggerCase{0xC7, 13, false},
                                         TriggerCase{0xC7, 14, true}));

TEST(UartReceive, RdaClearsWhenReadsTakeTheLevelBelowTheTrigger)
{
    // With a trigger of 4 and five bytes in, the first read leaves the level at the trigger and
    // the second takes it below.
    open_uart3(0x47, 0x01);
    line3().send_to_chip("abcde");
    sim::run_for(5 * kChar);
    EXPECT_EQ(LPC_UART3->IIR, kRda);
    (void)static_cast<uint32_t>(LPC_UART3->RBR);
    EXPECT_EQ(LPC_UART3->IIR, kRda) << "four left";
    (void)static_cast<uint32_t>(LPC_UART3->RBR);
    EXPECT_EQ(LPC_UART3->IIR, kIdle) << "three left, below the trigger of 4";
}

TEST(UartReceive, CharacterTimeoutAfterFourCharactersWithoutFifoActivity)
{
    open_uart3(0x47, 0x01);
    line3().send_to_chip("xy");
    const uint64_t t0 = sim::now();
    // Two characters for the bytes to arrive, then four of quiet: 6 x 17 280 = 103 680 cycles. Two
    // bytes stay below the trigger of 4, so RDA cannot raise the line first.
    const uint64_t due = t0 + 2 * kChar + 4 * kChar;
    sim::run_until(due - 1);
    EXPECT_FALSE(sim::uart::irq_line(3));
    sim::run_until(due);
    EXPECT_TRUE(sim::uart::irq_line(3));
    EXPECT_EQ(LPC_UART3->IIR, kCti);
    EXPECT_TRUE(sim::uart::irq_line(3)) << "reading IIR leaves CTI";

    // Besides clearing CTI, the read counts as FIFO activity. The four characters of quiet start
    // again from here for the byte left behind.
    EXPECT_EQ(LPC_UART3->RBR, uint32_t{'x'});
    const uint64_t read_at = sim::now();
    EXPECT_FALSE(sim::uart::irq_line(3)) << "reading RBR clears CTI";
    sim::run_until(read_at + 4 * kChar - 1);
    EXPECT_FALSE(sim::uart::irq_line(3));
    sim::run_until(read_at + 4 * kChar);
    EXPECT_EQ(LPC_UART3->IIR, kCti) << "'y' still waits";
    EXPECT_EQ(LPC_UART3->RBR, uint32_t{'y'});
    sim::run_for(10 * kChar);
    EXPECT_FALSE(sim::uart::irq_line(3)) << "nothing waits: no time-out";
}

TEST(UartReceive, ANewByteRestartsTheTimeout)
{
    open_uart3(0x47, 0x01);
    line3().send_to_chip("x");
    const uint64_t t0 = sim::now();
    // 'x' landed at one character, so its time-out would fall due at five, the very cycle at which
    // 'y' lands. The new byte must win and move the time-out to nine.
    sim::run_until(t0 + 4 * kChar);  // three characters of quiet so far
    line3().send_to_chip("y");
    sim::run_until(t0 + 5 * kChar + 4 * kChar - 1);
    EXPECT_FALSE(sim::uart::irq_line(3));
    sim::run_until(t0 + 5 * kChar + 4 * kChar);
    EXPECT_TRUE(sim::uart::irq_line(3));
}

// The error uses the bit positions of LSR. The expected value adds RDR, THRE, TEMT and RXFE, 0xE1
// together, so parity 0x04 reads as 0xE5.
struct ErrorCase {
    const char* what;
    uint8_t error;
    uint32_t lsr;
};

class LineError : public testing::TestWithParam<ErrorCase> {};

TEST_P(LineError, RidesWithItsByteAndRaisesRls)
{
    const ErrorCase& c = GetParam();
    open_uart3(0x07, 0x07);
    // Goes before the send, since the error attaches to the byte sent next.
    line3().inject_line_error(c.error);
    line3().send_to_chip("E");
    sim::run_for(kChar);
    EXPECT_EQ(LPC_UART3->IIR, kRls);
    EXPECT_EQ(LPC_UART3->LSR, c.lsr);
    EXPECT_EQ(LPC_UART3->IIR, kRda) << "LSR read cleared RLS; the byte is still there";
    EXPECT_EQ(LPC_UART3->LSR, 0x61u) << "reported once";
    EXPECT_EQ(LPC_UART3->RBR, uint32_t{'E'});
}

INSTANTIATE_TEST_SUITE_P(Table, LineError,
                         testing::Values(ErrorCase{"parity", 0x04, 0xE5}, ErrorCase{"framing", 0x08, 0xE9},
                                         ErrorCase{"break", 0x10, 0xF1}));

TEST(UartReceive, AnErrorShowsWhenItsByteReachesTheHead)
{
    open_uart3(0x07, 0x07);
    line3().send_to_chip("A");
    sim::run_for(kChar);
    // 'A' is already in the FIFO, so the framing error belongs to 'B'. Until 'A' is read LSR shows
    // RXFE without the framing bit, and the interrupt stays at RDA.
    line3().inject_line_error(0x08);
    line3().send_to_chip("B");
    sim::run_for(kChar);
    EXPECT_EQ(LPC_UART3->LSR, 0xE1u) << "RXFE: an errored byte waits behind 'A'";
    EXPECT_EQ(LPC_UART3->IIR, kRda);
    EXPECT_EQ(LPC_UART3->RBR, uint32_t{'A'});
    EXPECT_EQ(LPC_UART3->IIR, kRls);
    EXPECT_EQ(LPC_UART3->LSR, 0xE9u);
    EXPECT_EQ(LPC_UART3->RBR, uint32_t{'B'});
    EXPECT_EQ(LPC_UART3->LSR, 0x60u);
}

TEST(UartInterrupts, IdentitiesComeInPriorityOrder)
{
    open_uart3(0x07, 0x07);
    // Its THRE falls due during the first character but is not read until the end. The IIR reads
    // that show RLS and RDA must leave it pending.
    LPC_UART3->THR = 'a';
    // Sixteen bytes fill the FIFO for RDA and the seventeenth overruns it for RLS, so three
    // sources are pending together.
    line3().send_to_chip(std::string(17, 'z'));
    sim::run_for(17 * kChar);
    EXPECT_EQ(LPC_UART3->IIR, kRls);
    (void)static_cast<uint32_t>(LPC_UART3->LSR);
    EXPECT_EQ(LPC_UART3->IIR, kRda);
    for (int i = 0; i < 16; ++i)
        (void)static_cast<uint32_t>(LPC_UART3->RBR);
    EXPECT_EQ(LPC_UART3->IIR, kThre);
    EXPECT_EQ(LPC_UART3->IIR, kIdle);
}

TEST(UartInterrupts, LineIsAssertedWhileAnEnabledIdentityIsPending)
{
    open_uart3(0x07, 0x00);
    line3().send_to_chip("q");
    sim::run_for(kChar);
    EXPECT_FALSE(sim::uart::irq_line(3)) << "RDA pending, not enabled";
    EXPECT_EQ(LPC_UART3->IIR, kIdle);
    // No new byte arrives here. The line follows the pending condition and the enable together, so
    // setting the enable asserts it for a byte received earlier.
    LPC_UART3->IER = 0x01;
    EXPECT_TRUE(sim::uart::irq_line(3));
    EXPECT_TRUE(NVIC->ISPR[0] & (1u << UART3_IRQn));
    // Leaves just the line status enable. The byte still waits in the FIFO, but nothing enabled is
    // pending, so the line drops.
    LPC_UART3->IER = 0x04;
    EXPECT_FALSE(sim::uart::irq_line(3));
}

// Filled by the interrupt handler below, which has no other way to hand its bytes to the test.
// Nothing empties it, so another test that enables this interrupt must clear it first.
std::vector<std::pair<uint64_t, char>> g_received;

}  // namespace

// The firmware's way: one identity per entry, bytes read in the handler.
extern "C" void UART3_IRQHandler(void)
{
    // Drops the pending bit and the FIFO bits: 0xC4 >> 1 is 0x62, and the mask leaves 2, received
    // data. A character time-out would give 6 and is not handled here.
    const uint32_t id = (LPC_UART3->IIR >> 1) & 0x7u;
    if (id == 0x2)
        g_received.emplace_back(sim::now(), static_cast<char>(LPC_UART3->RBR));
}

namespace {

TEST(UartInterrupts, AnEnabledHandlerTakesEachByteAsItArrives)
{
    // A trigger of one byte gives an interrupt for every character, so the handler need not loop.
    open_uart3(0x07, 0x01);
    NVIC_EnableIRQ(UART3_IRQn);
    line3().send_to_chip("hey");
    const uint64_t t0 = sim::now();
    sim::run_for(4 * kChar);
    ASSERT_EQ(g_received.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(g_received[i].second, "hey"[i]);
        EXPECT_GE(g_received[i].first, t0 + (i + 1) * kChar);
        // Allows 100 cycles, 1 us, for entering the handler and its two register reads. A byte
        // taken a character late would be far outside it.
        EXPECT_LE(g_received[i].first, t0 + (i + 1) * kChar + 100);
    }
}

TEST(Uart, Uart2And3AnswerOnlyWhilePowered)
{
    sim::power_up();
    // UART2 has no power after power-up, so this write must leave no trace once PCONP bit 24 is
    // set.
    LPC_UART2->LCR = 0x03;
    EXPECT_EQ(LPC_UART2->LSR, 0u) << "unpowered: reads 0";
    LPC_SC->PCONP |= 1u << 24;
    EXPECT_EQ(LPC_UART2->LCR, 0u) << "the write while unpowered was ignored";
    EXPECT_EQ(LPC_UART2->LSR, 0x60u);
    LPC_UART2->LCR = 0x03;
    EXPECT_EQ(LPC_UART2->LCR, 0x03u);
}

TEST(UartFifos, ChangingFcr0ClearsThemAndWithoutThemOneByteFits)
{
    open_uart3(0x07, 0x00);
    line3().send_to_chip("abc");
    sim::run_for(3 * kChar);
    // FCR0 goes from 1 to 0 with neither reset bit set, so the change of mode itself empties the
    // receive FIFO.
    LPC_UART3->FCR = 0x00;
    EXPECT_EQ(LPC_UART3->LSR & 0x01u, 0u) << "cleared";
    EXPECT_EQ(LPC_UART3->IIR, 0x01u) << "bits 7:6 follow FCR0";
    line3().send_to_chip("de");
    sim::run_for(2 * kChar);
    EXPECT_EQ(LPC_UART3->LSR & 0x03u, 0x03u) << "'e' overran the single holding register";
    EXPECT_EQ(LPC_UART3->RBR, uint32_t{'d'});
}

TEST(UartFifos, ResetBitsEmptyEachFifo)
{
    open_uart3(0x07, 0x00);
    Recorder peer;
    line3().attach(&peer);
    line3().send_to_chip("abc");
    sim::run_for(3 * kChar);
    for (char c : std::string("12345"))
        LPC_UART3->THR = static_cast<uint8_t>(c);
    // FCR0 stays 1 in this write and the next, so the reset bits do the clearing, not a change of
    // mode. Bit 1 empties the receive FIFO and bit 2 the transmit FIFO.
    LPC_UART3->FCR = 0x03;  // receive FIFO only
    EXPECT_EQ(LPC_UART3->LSR & 0x01u, 0u);
    LPC_UART3->FCR = 0x05;  // transmit FIFO
    sim::run_for(6 * kChar);
    EXPECT_EQ(peer.text(), "1") << "only the byte already in the shift register";
}

TEST(Uart, ByteWideAccessesWorkAsWordAccesses)
{
    chip::clocks_100mhz();
    // Offsets 0x0C, 0x00, 0x04 and 0x14 are LCR, DLL, DLM and LSR, and the last argument is the
    // width in bytes. The divisor of 13 must give the same 8320 cycles as word writes do.
    sim::bus_write(LPC_UART1_BASE + 0x0C, 0x83, 1);
    sim::bus_write(LPC_UART1_BASE + 0x00, 13, 1);
    sim::bus_write(LPC_UART1_BASE + 0x04, 0, 1);
    EXPECT_EQ(sim::bus_read(LPC_UART1_BASE + 0x00, 1), 13u);
    sim::bus_write(LPC_UART1_BASE + 0x0C, 0x03, 1);
    EXPECT_EQ(sim::serial_line(1).character_cycles(), 8'320u);
    EXPECT_EQ(sim::bus_read(LPC_UART1_BASE + 0x14, 1), 0x60u);
    EXPECT_EQ(sim::bus_read(LPC_UART1_BASE + 0x14, 2), 0x60u);
}

}  // namespace
