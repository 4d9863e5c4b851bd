/*
 * Stands in for the log, the pads, the mail sender and the scheduler, so that the tests run in one
 * context with no hardware. Log, pad and mail calls append text to one shared list, which lets a
 * test compare the order across all three. Tests steer the answers through the variables in the
 * fakes namespace and move time by writing tickCount.
 */
#include "fakes.h"

#include <stdarg.h>
#include <stdio.h>

#include "alarm.h"
#include "gpio.h"
#include "log.h"
#include "semphr.h"
#include "task.h"
#include "ticks.h"
#include "utils.h"
#include "wifly.h"

namespace fakes {

std::vector<std::string> events;
std::vector<std::string> receivers;
uint8_t email_result = WIFLY_EMAIL_SENT;
bool email_temporary = true;
int log_holds = 0;
std::vector<std::string> held_lines;
uint32_t messages_made = 0;
std::vector<uint32_t> mail_sequences;
std::function<void()> during_email;

std::vector<std::string> log_lines()
{
    std::vector<std::string> lines;
    // rfind from position 0 matches only at the start, so a mail containing "log:" is not taken.
    for (const std::string& e : events)
        if (e.rfind("log:", 0) == 0)
            lines.push_back(e.substr(4));
    return lines;
}

}  // namespace fakes

uint_fast16_t Log_print(const char* format, ...)
{
    // Longer text is cut to 999 characters, though the result still gives the full length.
    char text[1000];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fakes::events.push_back(std::string("log:") + text);
    if (fakes::log_holds > 0)
        fakes::held_lines.emplace_back(text);
    return static_cast<uint_fast16_t>(n);
}

void Log_hold(void) { ++fakes::log_holds; }
void Log_release(void) { --fakes::log_holds; }

gipo_error Gpio_config(uint8_t, gpio_mode_operation) { return GPIO_NON_ERROR; }

void Gpio_set(uint8_t pad, uint8_t val)
{
    // Any nonzero value is recorded as 1.
    fakes::events.push_back("pad" + std::to_string(pad) + "=" + std::to_string(val != 0 ? 1 : 0));
}

// Counts before storing, so the first message is number 1.
void wiflyStampMessage(WiflyMessageStamp* stamp)
{
    *stamp = WiflyMessageStamp{++fakes::messages_made, static_cast<uint32_t>(tickCount), false, 0, 0, 0, false};
}

uint8_t wiflyEmailMessage(const char* Receiver, const char* Subject, const char* Data, WiflyMessageStamp* stamp)
{
    fakes::receivers.emplace_back(Receiver);
    // Recorded whatever the result, so failed attempts show up too.
    fakes::events.push_back(std::string("mail:") + Subject + "|" + Data + "|status=" + std::to_string(alarmStatus));
    fakes::mail_sequences.push_back(stamp->sequence);
    if (fakes::during_email) {
        // Copied and cleared before it runs, so a mail tried from inside the hook cannot start it
        // again.
        const std::function<void()> hook = fakes::during_email;
        fakes::during_email = nullptr;
        hook();
    }
    return fakes::email_result;
}

bool wiflyEmailTemporary(uint8_t result) { return result != WIFLY_EMAIL_SENT && fakes::email_temporary; }

void wiflyKeepStamps(WiflyStampFixedFn) {}

uint32_t wiflyDateAt(uint32_t) { return 0; }

void Utils_setWaitWork(void (*)(void)) {}

// No scheduler here: the test is the start-up and every task.
portBASE_TYPE xTaskGetSchedulerState(void) { return taskSCHEDULER_NOT_STARTED; }
xTaskHandle xTaskGetCurrentTaskHandle(void) { return nullptr; }

// Critical sections: one context runs at a time here.
void vPortEnterCritical(void) {}
void vPortExitCritical(void) {}

// The tick hook's count, set by the tests.
volatile uint32_t tickCount = 0;
