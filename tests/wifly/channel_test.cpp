// The command channel: line format, reply captures and their log lines, the lock, and
// the module's reset, against the board's module model.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "module_fixture.h"
#include "semphr.h"
#include "sim/board/trace.h"
#include "sim/board/wifly_module.h"
#include "sim/core/clock.h"
#include "sim/core/machine.h"
#include "task.h"
#include "wifly.h"

namespace {

using namespace wiflytest;

bool all_zero(const char* buffer)
{
    for (size_t i = 0; i < WIFLY_BUFFER; ++i)
        if (buffer[i] != 0)
            return false;
    return true;
}

// The chip's UART3 bytes from `mark` on.
std::string sent_since(size_t mark) { return uart3_text(true).substr(mark); }

// The log line of a reply capture, as the console shows it.
std::string reply_line(const std::string& capture)
{
    return "\nLOG_INFO: LOG WiFly: Hemos recibido " + std::to_string(capture.size()) + " chars con: " + capture +
           " \r";
}

TEST(WiflyChannel, CommandLinesEndInCrLfAndLeaveBothBuffersZero)
{
    prepare_board();
    start_log_and_module();
    struct Case {
        const char* command;
        const char* line;
    };
    const Case cases[] = {
        {"", "\r\n"},
        {"set ip proto 2", "set ip proto 2\r\n"},
        {"100% %s %d", "100% %s %d\r\n"},
        {"Detección", "Detección\r\n"},
    };
    for (const Case& c : cases) {
        const size_t mark = uart3_text(true).size();
        EXPECT_EQ(WiflyComand(3, c.command), 0u);
        sim::run_for(sim::cycles_from_ms(20));
        EXPECT_EQ(sent_since(mark), c.line) << "command \"" << c.command << "\"";
        EXPECT_TRUE(all_zero(buffTx));
        EXPECT_TRUE(all_zero(buffRx));
    }
}

TEST(WiflyChannel, ACommandInBuffTxItselfGoesOutAsThatTextWithCrLf)
{
    prepare_board();
    start_log_and_module();
    strcpy(buffTx, "set dns name relay.corvane.test");
    const size_t mark = uart3_text(true).size();
    WiflyComand(3, buffTx);
    sim::run_for(sim::cycles_from_ms(20));
    EXPECT_EQ(sent_since(mark), "set dns name relay.corvane.test\r\n");
    EXPECT_TRUE(all_zero(buffTx));
}

TEST(WiflyChannel, ATooLongCommandIsNotSentCut)
{
    prepare_board();
    start_log_and_module();
    const std::string longest(WIFLY_MAX_COMMAND, 'a');
    const size_t mark = uart3_text(true).size();
    WiflyComand(3, (longest + "b").c_str());
    WiflyComand(3, longest.c_str());
    sim::run_for(sim::cycles_from_ms(300));
    EXPECT_EQ(sent_since(mark), longest + "\r\n");
}

TEST(WiflyChannel, EscapeGoesOutAloneAndItsReplyIsLogged)
{
    prepare_board();
    start_log_and_module();
    const size_t mark = uart3_text(true).size();
    const uint64_t start = sim::now();
    WiflyConsola(3);
    EXPECT_GE(sim::now() - start, sim::cycles_from_ms(1000));
    settle();
    EXPECT_EQ(sent_since(mark), "$$$");
    EXPECT_EQ(sizeAsk, 5u);
    const std::string console = console_text();
    EXPECT_EQ(console.substr(console.size() - reply_line("CMD\r\n").size()), reply_line("CMD\r\n"));
    EXPECT_TRUE(all_zero(buffTx));
    EXPECT_TRUE(all_zero(buffRx));
}

TEST(WiflyChannel, AReplyWithPercentSignsIsLoggedCharacterForCharacter)
{
    prepare_board();
    start_log_and_module();
    WiflyConsola(3);
    WiflyComandLog(3, "join 50%d%s%n");
    // The module echoes the line, then reports that no such network answers.
    const std::string capture = "join 50%d%s%n\r\n\r\nAuto-Assoc 50%d%s%n chan=0 mode=NONE FAILED\r\n<4.41> ";
    settle();
    EXPECT_EQ(sizeAsk, capture.size());
    EXPECT_NE(console_text().find(reply_line(capture)), std::string::npos) << console_text();
}

TEST(WiflyChannel, AStartUpTextWithPercentSignsIsLoggedCharacterForCharacter)
{
    prepare_board();
    start_log_and_module();
    // A stored network name with "%" comes back in the module's start-up report.
    WiflyConsola(3);
    WiflyComand(3, "set wlan ssid 7%s%d%%");
    WiflyComand(3, "save");
    settle();
    const size_t before = console_text().size();
    Wifly_init(3, BAUD_57600);
    settle();
    EXPECT_EQ(console_text().substr(before),
              "\nLOG_INFO: Iniciando Wifly\r\nLOG_INFO: Auto-Assoc 7%s%d%% chan=0 mode=NONE FAILED\r\n");
}

// The module echoes a command line while it arrives, faster than the UART's 16-byte
// receive FIFO holds it: the capture is open from the line's first byte, so the join's
// report keeps every byte the module sent, the echo of the longest network name it takes
// (32 bytes, UTF-8, spaces sent as '$') included. A capture opened after the line had
// lost the echo's end, mid-character.
TEST(WiflyChannel, TheJoinReportHoldsTheLongestNetworkNameWhole)
{
    const std::string ssid = "Almacén Ñandú — señal 2.4G";
    ASSERT_EQ(ssid.size(), 32u);
    std::string word = ssid;
    std::replace(word.begin(), word.end(), ' ', '$');
    prepare_board();
    sim::wifly::module().set_network({ssid, kPhrase});
    start_log_and_module();
    WiflyConect(kPhrase, ssid.c_str());
    settle();
    EXPECT_TRUE(sim::wifly::module().associated());

    const std::string rx = uart3_text(false);
    const size_t echo = rx.rfind("join " + word + "\r");
    ASSERT_NE(echo, std::string::npos) << rx;
    const std::string sent = rx.substr(echo);
    EXPECT_NE(sent.find("Auto-Assoc " + ssid + " chan=6"), std::string::npos) << sent;
    const std::string console = console_text();
    EXPECT_NE(console.find(reply_line(sent)), std::string::npos) << "the report as the module sent it:\n" << console;
}

TEST(WiflyChannel, AnEmptyCaptureLogsZeroCharsAndNothing)
{
    prepare_board();
    start_log_and_module();
    settle();
    const size_t before = console_text().size();
    const uint64_t start = sim::now();
    WiflyResponse(1000);
    EXPECT_GE(sim::now() - start, sim::cycles_from_ms(1000));
    settle();
    EXPECT_EQ(sizeAsk, 0u);
    EXPECT_EQ(console_text().substr(before), "\nLOG_INFO: LOG WiFly: Hemos recibido 0 chars con:  \r");
}

TEST(WiflyChannel, StartUpPulsesTheResetAndASecondStartPulsesItAgainKeepingTheMutex)
{
    prepare_board();
    const uint64_t t0 = sim::now();
    start_log_and_module();
    const xSemaphoreHandle first = wiflyMux;
    ASSERT_NE(first, nullptr);
    const uint64_t t1 = sim::now();
    Wifly_init(3, BAUD_57600);
    EXPECT_EQ(wiflyMux, first);
    EXPECT_GE(t1 - t0, sim::cycles_from_ms(8000));
    EXPECT_GE(sim::now() - t1, sim::cycles_from_ms(8000));

    std::vector<sim::trace::Record> reset;
    for (const sim::trace::Record& r : sim::trace::records())
        if (r.kind == sim::trace::Kind::Pin && r.name == "P1.30")
            reset.push_back(r);
    // Each start: driven high, one second later low, one second later high again (the
    // delay loop's 7140 passes make 0.9996 ms of the 100 MHz core).
    const uint64_t second = sim::cycles_from_ms(999);
    std::vector<size_t> falls;
    for (size_t i = 1; i < reset.size(); ++i)
        if (reset[i].level == 0 && reset[i - 1].level == 1)
            falls.push_back(i);
    ASSERT_EQ(falls.size(), 2u);
    for (size_t f : falls) {
        ASSERT_LT(f + 1, reset.size());
        EXPECT_EQ(reset[f + 1].level, 1);
        EXPECT_GE(reset[f + 1].cycle - reset[f].cycle, second);
        EXPECT_LT(reset[f + 1].cycle - reset[f].cycle, sim::cycles_from_ms(1010));
        EXPECT_GE(reset[f].cycle - reset[f - 1].cycle, second) << "high for a second before the pulse";
    }
    EXPECT_LT(reset[falls[0]].cycle, t1);
    EXPECT_GT(reset[falls[1]].cycle, t1);
    EXPECT_EQ(reset.back().level, 1);
}

// Under the scheduler: a task that holds wiflyMux uses the channel without blocking on
// itself, three deep, and leaves the mutex free.
volatile int g_holder_done;

void holder(void*)
{
    xSemaphoreTakeRecursive(wiflyMux, portMAX_DELAY);
    WiflyComand(3, "set ip host 0");
    wiflySetTCPConfig();  // takes it twice more: three deep
    xSemaphoreGiveRecursive(wiflyMux);
    g_holder_done = xSemaphoreGetMutexHolder(wiflyMux) == NULL ? 1 : 2;
    for (;;)
        vTaskDelay(0);
}

void holder_entry()
{
    start_log_and_module();
    xTaskCreate(holder, reinterpret_cast<const signed char*>("holder"), 1024, NULL, 1, NULL);
    vTaskStartScheduler();
}

TEST(WiflyChannel, TheHolderOfTheMutexDoesNotBlockOnItself)
{
    prepare_board();
    sim::boot(holder_entry);
    sim::run_for(sim::cycles_from_s(12));
    EXPECT_EQ(g_holder_done, 1);
    EXPECT_NE(uart3_text(true).find("set ip host 0\r\n$$$set ip proto 2\r\n"), std::string::npos);
}

}  // namespace
