// Two tasks logging at once under the scheduler: each message, prefix and text, goes out whole.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "console.h"
#include "log.h"
#include "sim/core/clock.h"
#include "sim/core/machine.h"
#include "system_LPC17xx.h"
#include "task.h"

namespace {

constexpr int kMessages = 12;
const char* const kPrefix = "\nLOG_INFO: ";
// Set by the tasks and read by the test; volatile keeps each access a real one.
volatile int g_done[2];

// The format must stay in step with the one in writer, since the test compares byte for byte. A
// message is 61 characters with its CR.
std::string message(int task, int i)
{
    char text[96];
    snprintf(text, sizeof text, "Tarea %c mensaje %02d: 0123456789012345678901234567890123456789\r", 'A' + task, i);
    return text;
}

void writer(void* parameter)
{
    const int task = static_cast<int>(reinterpret_cast<intptr_t>(parameter));
    for (int i = 0; i < kMessages; ++i) {
        Log_print("Tarea %c mensaje %02d: %s\r", 'A' + task, i, "0123456789012345678901234567890123456789");
        // A delay of zero ticks asks for a reschedule, which gives the other task of equal
        // priority a turn between messages.
        vTaskDelay(0);
    }
    g_done[task] = 1;
    // A FreeRTOS task must not return from its function, so it keeps yielding here.
    for (;;)
        vTaskDelay(0);
}

void entry()
{
    SystemInit();
    // Runs after the clocks are set and before a task exists, so the port is ready for the first
    // print.
    Log_start(1, BAUD_115200);
    xTaskCreate(writer, reinterpret_cast<const signed char*>("A"), 256, reinterpret_cast<void*>(intptr_t{0}), 1,
                NULL);
    xTaskCreate(writer, reinterpret_cast<const signed char*>("B"), 256, reinterpret_cast<void*>(intptr_t{1}), 1,
                NULL);
    vTaskStartScheduler();
}

TEST(LogTasks, TwoTasksLoggingAtOnceNeverSplitOneMessage)
{
    sim::boot(entry);
    // The 24 messages of 11 + 61 = 72 bytes make 1728 bytes, about 150 ms on the line.
    sim::run_for(sim::cycles_from_s(1));
    ASSERT_EQ(g_done[0], 1);
    ASSERT_EQ(g_done[1], 1);

    // The stream is a sequence of whole messages, each a prefix and its text, each task's in order.
    const std::string stream = console_text();
    int next[2] = {0, 0};
    int prefixes = 0;
    std::vector<int> order;
    size_t at = 0;
    while (at < stream.size()) {
        ASSERT_EQ(stream.compare(at, strlen(kPrefix), kPrefix), 0) << "a text without its prefix at byte " << at;
        at += strlen(kPrefix);
        ++prefixes;
        bool matched = false;
        // A task's next expected message is the only one tried for it, so a lost, repeated or
        // reordered message fails to match just as a split one does.
        for (int task = 0; task < 2 && !matched; ++task) {
            if (next[task] == kMessages)
                continue;
            const std::string text = message(task, next[task]);
            if (stream.compare(at, text.size(), text) == 0) {
                at += text.size();
                ++next[task];
                order.push_back(task);
                matched = true;
            }
        }
        ASSERT_TRUE(matched) << "a prefix not followed by its text at byte " << at << ": " << stream.substr(at, 80);
    }
    EXPECT_EQ(prefixes, 2 * kMessages);
    EXPECT_EQ(next[0], kMessages);
    EXPECT_EQ(next[1], kMessages);

    // One task finishing before the other began would give a single switch. An order such as 0, 0,
    // 1, 0 gives two, which takes real interleaving.
    int switches = 0;
    for (size_t i = 1; i < order.size(); ++i)
        switches += order[i] != order[i - 1] ? 1 : 0;
    EXPECT_GT(switches, 1) << "the two tasks really ran at the same time";
}

}  // namespace
