// Serial ports and the log over the UART models and the kernel's mutexes, called
// from the harness as main calls them before the scheduler starts.
#include <gtest/gtest.h>

#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "LPC17xx.h"
#include "console.h"
#include "line_recorder.h"
#include "log.h"
#include "portable.h"
#include "semphr.h"
#include "serial.h"
#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/machine.h"
#include "sim/periph/serial_peer.h"
#include "system_LPC17xx.h"

namespace {

// The board as the start-up leaves it: 100 MHz core, every peripheral clock at 25 MHz.
void power_up_board()
{
    sim::power_up();
    SystemInit();
}

// A character at 115200 baud takes 8686 core cycles, so 200 ms of simulated time drains about 2300
// of them, far more than the tests calling this send.
void settle() { sim::run_for(sim::cycles_from_ms(200)); }

bool no_mutex_created()
{
    for (xSemaphoreHandle handle : mutex_serial)
        if (handle != NULL)
            return false;
    return true;
}

// An empty bus record is a stronger check than an empty console: it shows that Log_print gave up
// before any bus access. Recording stops before settle so that it covers the two prints alone.
TEST(LogPrint, BeforeStartSendsNothing)
{
    power_up_board();
    std::vector<sim::BusAccess> log;
    sim::record_bus(&log);
    EXPECT_EQ(Log_print("Alarma Activada\r"), 0u);
    EXPECT_EQ(Log_print("ID: %u\r", 42u), 0u);
    sim::record_bus(nullptr);
    EXPECT_TRUE(log.empty());
    settle();
    EXPECT_EQ(console_text(), "");
}

TEST(LogPrint, PutsLfPrefixTextOnUart1)
{
    power_up_board();
    ASSERT_EQ(Log_start(1, BAUD_115200), 1u);
    EXPECT_EQ(log_port, 1u);
    // The result counts the caller's text with its CR, 9 + 1 + 5 + 1 = 16; the 11 bytes of prefix
    // go out on top of that.
    EXPECT_EQ(Log_print("Iniciando Wifly\r"), 16u) << "the prefix is not counted";
    settle();
    EXPECT_EQ(console_text(), "\nLOG_INFO: Iniciando Wifly\r");
}

// The percent sign arrives inside an argument and must come out unchanged; formatting the finished
// text a second time would misread it. Accented letters take two bytes each in UTF-8 and the
// result counts bytes, so the 20 characters of the second line give 22.
TEST(LogPrint, FormatsItsArgumentsAndPassesUtf8Through)
{
    power_up_board();
    ASSERT_EQ(Log_start(1, BAUD_115200), 1u);
    EXPECT_EQ(Log_print("LOG WiFly: Hemos recibido %d chars con: %s \r", 3, "50%"),
              strlen("LOG WiFly: Hemos recibido 3 chars con: 50% \r"));
    EXPECT_EQ(Log_print("Detección Magnético\r"), strlen("Detección Magnético\r"));
    settle();
    EXPECT_EQ(console_text(),
              "\nLOG_INFO: LOG WiFly: Hemos recibido 3 chars con: 50% \r\nLOG_INFO: Detección Magnético\r");
}

TEST(LogPrint, ASixtyCharacterLineHoldsUart1ForAboutSixMilliseconds)
{
    power_up_board();
    ASSERT_EQ(Log_start(1, BAUD_115200), 1u);
    sim::run_for(10'000);
    const std::string text(59, 'x');
    const uint64_t cc = sim::serial_line(1).character_cycles();
    ASSERT_EQ(cc, 8686u) << "ten bits at 115 132 baud";

    // Log_print blocks its caller while the bytes go out, so the clock difference around the call
    // is the time held. With 11 bytes of prefix and 60 of text the bounds are 68 × 8686 = 590,648
    // and 71 × 8686 = 616,706 cycles, or 5.9 to 6.2 ms.
    const uint64_t start = sim::now();
    EXPECT_EQ(Log_print("%s\r", text.c_str()), 60u);
    const uint64_t held = sim::now() - start;
    RecordProperty("held_us", std::to_string(sim::us_from_cycles(held)));
    // 71 bytes: the first goes out at once, each later one waits for its predecessor.
    EXPECT_GE(held, 68 * cc);
    EXPECT_LE(held, 71 * cc);
    EXPECT_NEAR(static_cast<double>(held) / sim::cycles_from_ms(1), 6.0, 0.3);
    settle();
    EXPECT_EQ(console_text(), "\nLOG_INFO: " + text + "\r");
}

struct SilentCase {
    const char* name;
    uint_fast8_t port;
    serial_baudrate rate;
    uint_fast8_t started;
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

// The rows fall silent for different reasons: port 0 opens but switches the log off, port 5 does
// not exist, and port 2 is a valid number that stays unopened because of its rate.
const SilentCase kSilentCases[] = {
    {"port0_opens_uart0_but_means_off", 0, BAUD_115200, 1},
    {"port5_is_refused", 5, BAUD_9600, 0},
    {"unsupported_rate_on_a_fresh_port", 2, BAUD_UNSUPORTED, 0},
};

class LogSilenced : public ::testing::TestWithParam<SilentCase> {};

TEST_P(LogSilenced, LaterPrintsReturnZeroAndSendNothing)
{
    power_up_board();
    const SilentCase& c = GetParam();
    // Attached before Log_start so that it also catches anything sent while port 0 opens. Bus
    // recording starts later, because opening that port accesses the bus itself.
    LineRecorder uart0_peer;
    sim::serial_line(0).attach(&uart0_peer);
    EXPECT_EQ(Log_start(c.port, c.rate), c.started);
    EXPECT_EQ(log_port, c.port) << "the port is stored whatever happens";

    std::vector<sim::BusAccess> log;
    sim::record_bus(&log);
    EXPECT_EQ(Log_print("Alarma Activada\r"), 0u);
    sim::record_bus(nullptr);
    EXPECT_TRUE(log.empty());
    settle();
    EXPECT_EQ(console_text(), "");
    EXPECT_EQ(uart0_peer.bytes, "");
}

INSTANTIATE_TEST_SUITE_P(Ports, LogSilenced, ::testing::ValuesIn(kSilentCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedStart {
    const char* name;
    uint_fast8_t port;
    serial_baudrate rate;
};

void PrintTo(const RefusedStart& c, std::ostream* os) { *os << c.name; }

const RefusedStart kRefusedStarts[] = {
    {"port4", 4, BAUD_9600},
    {"port255", 255, BAUD_115200},
    {"unsupported_rate", 1, BAUD_UNSUPORTED},
    {"unsupported_rate_port0", 0, BAUD_UNSUPORTED},
};

class SerialStartRefused : public ::testing::TestWithParam<RefusedStart> {};

TEST_P(SerialStartRefused, CreatesNoMutexAndOpensNothing)
{
    power_up_board();
    // Comparing the free heap catches a mutex that was created but not stored, which
    // no_mutex_created would miss.
    const size_t heap = xPortGetFreeHeapSize();
    std::vector<sim::BusAccess> log;
    sim::record_bus(&log);
    EXPECT_EQ(Serial_start(GetParam().port, GetParam().rate), 0u);
    sim::record_bus(nullptr);
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(no_mutex_created());
    EXPECT_EQ(xPortGetFreeHeapSize(), heap);
}

INSTANTIATE_TEST_SUITE_P(Arguments, SerialStartRefused, ::testing::ValuesIn(kRefusedStarts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SerialPort, TwoStartsMakeOneMutexAndReopenAtTheNewRate)
{
    power_up_board();
    ASSERT_EQ(Serial_start(2, BAUD_9600), 1u);
    const xSemaphoreHandle first = mutex_serial[2];
    ASSERT_NE(first, nullptr);
    const size_t heap = xPortGetFreeHeapSize();
    // 640 is 10 bits × 16 clocks per bit × 4 core cycles per peripheral clock. 25 MHz / (16 ×
    // 9600) = 162.7 gives the divisor 162, and 19200 baud gives 81.
    EXPECT_EQ(sim::serial_line(2).character_cycles(), 640u * 162u);

    EXPECT_EQ(Serial_start(2, BAUD_19200), 1u);
    // The same handle and an unchanged heap show that the mutex is reused; a second one would not
    // exclude a task still holding the first.
    EXPECT_EQ(mutex_serial[2], first);
    EXPECT_EQ(xPortGetFreeHeapSize(), heap);
    EXPECT_EQ(sim::serial_line(2).character_cycles(), 640u * 81u) << "the UART was opened again";
    EXPECT_EQ(mutex_serial[0], nullptr);
    EXPECT_EQ(mutex_serial[1], nullptr);
    EXPECT_EQ(mutex_serial[3], nullptr);
}

// Port 2 exists but has no mutex yet, while port 4 lies past the last port; both must be turned
// away before any bus access.
TEST(SerialPort, SendOnAPortNeverStartedOrInvalidReturnsZero)
{
    power_up_board();
    std::vector<sim::BusAccess> log;
    sim::record_bus(&log);
    EXPECT_EQ(Serial_send(2, "%s", "abc"), 0u);
    EXPECT_EQ(Serial_send(4, "%s", "abc"), 0u);
    sim::record_bus(nullptr);
    EXPECT_TRUE(log.empty());
}

struct LengthCase {
    const char* name;
    size_t length;
    uint_fast16_t sent;
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

// One byte of the buffer goes to the terminating zero, so 999 is the longest text sent whole and
// 1000 the first to lose a character.
const LengthCase kLengthCases[] = {
    {"empty", 0, 0},
    {"one", 1, 1},
    {"exactly_999", 999, 999},
    {"1000_is_cut", 1000, 999},
    {"1500_is_cut", 1500, 999},
};

class SerialLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(SerialLength, SendsWhatFitsTheBufferAndReturnsIt)
{
    power_up_board();
    ASSERT_EQ(Serial_start(0, BAUD_115200), 1u);
    LineRecorder peer;
    sim::serial_line(0).attach(&peer);
    std::string text;
    // The letters A to W repeat, so a character dropped or sent twice shifts the rest and breaks
    // the comparison.
    for (size_t i = 0; i < GetParam().length; ++i)
        text.push_back(static_cast<char>('A' + i % 23));

    EXPECT_EQ(Serial_send(0, "%s", text.c_str()), GetParam().sent);
    sim::run_for(sim::cycles_from_ms(5));
    EXPECT_EQ(peer.bytes, text.substr(0, GetParam().sent));
    // This buffer follows port 0's in memory, so a write past the end of that one would show here.
    for (size_t i = 0; i < SERIAL_TX_BUFFER; ++i)
        ASSERT_EQ(serialTxBuffer[1][i], '\0') << "the next port's buffer, index " << i;
}

INSTANTIATE_TEST_SUITE_P(Lengths, SerialLength, ::testing::ValuesIn(kLengthCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LogPrint, ALongTextIsCutTo999CharactersAndKeepsItsLineEnd)
{
    // A module reply near the buffer's size (a flaky module's 990 bytes) lost its CR, and
    // the console's next line started where this one stopped.
    for (const size_t length : {958u, 1200u}) {
        SCOPED_TRACE(length);
        power_up_board();
        ASSERT_EQ(Log_start(1, BAUD_115200), 1u);
        const size_t before = console_text().size();
        // With a three-digit number the words before the reply take 41 characters, so 958 more
        // reach 999 exactly and leave no room for the final space and CR.
        const std::string reply(length, 'r');
        EXPECT_EQ(Log_print("LOG WiFly: Hemos recibido %d chars con: %s \r", static_cast<int>(length), reply.c_str()),
                  999u);
        sim::run_for(sim::cycles_from_ms(300));
        const std::string whole = "LOG WiFly: Hemos recibido " + std::to_string(length) + " chars con: " + reply + " \r";
        // The CR takes the place of the 999th character, so 998 characters of the text remain
        // ahead of it.
        EXPECT_EQ(console_text().substr(before), "\nLOG_INFO: " + whole.substr(0, 998) + "\r");
    }
}

TEST(SerialPort, AMutexTheKernelCannotCreateLeavesThePortNotStarted)
{
    power_up_board();
    // Use the kernel heap up before the scheduler starts.
    int created = 0;
    // None of these mutexes is freed; the cap ends the loop should creation never fail.
    while (created < 10000 && xSemaphoreCreateRecursiveMutex() != NULL)
        ++created;
    ASSERT_LT(created, 10000) << "the heap never ran out";

    std::vector<sim::BusAccess> log;
    sim::record_bus(&log);
    // The mutex must be created before the UART is opened, so that a failure here leaves the
    // hardware alone and the NULL handle turns later sends away.
    EXPECT_EQ(Serial_start(1, BAUD_115200), 0u);
    EXPECT_EQ(Serial_send(1, "%s", "nada\r"), 0u);
    EXPECT_EQ(Log_start(1, BAUD_115200), 0u);
    EXPECT_EQ(Log_print("Iniciando Wifly\r"), 0u);
    sim::record_bus(nullptr);
    EXPECT_EQ(mutex_serial[1], nullptr);
    EXPECT_TRUE(log.empty()) << "neither the UART nor anything else was touched";
}

}  // namespace
