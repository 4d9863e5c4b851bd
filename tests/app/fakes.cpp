#include "fakes.h"

#include <stdarg.h>
#include <stdio.h>

#include "alarm.h"
#include "gpio.h"
#include "log.h"
#include "semphr.h"
#include "task.h"
#include "ticks.h"
#include "wifly.h"

namespace fakes {

std::vector<std::string> events;
std::vector<std::string> receivers;
uint8_t email_result = WIFLY_EMAIL_SENT;
bool email_temporary = true;
int mutex_depth = 0;
bool mutex_busy = false;
std::vector<int> mail_depths;

std::vector<std::string> log_lines()
{
    std::vector<std::string> lines;
    for (const std::string& e : events)
        if (e.rfind("log:", 0) == 0)
            lines.push_back(e.substr(4));
    return lines;
}

}  // namespace fakes

uint_fast16_t Log_print(const char* format, ...)
{
    char text[1000];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fakes::events.push_back(std::string("log:") + text);
    return static_cast<uint_fast16_t>(n);
}

gipo_error Gpio_config(uint8_t, gpio_mode_operation) { return GPIO_NON_ERROR; }

void Gpio_set(uint8_t pad, uint8_t val)
{
    fakes::events.push_back("pad" + std::to_string(pad) + "=" + std::to_string(val != 0 ? 1 : 0));
}

uint8_t wiflyEmail(const char* Receiver, const char* Subject, const char* Data)
{
    fakes::receivers.emplace_back(Receiver);
    fakes::events.push_back(std::string("mail:") + Subject + "|" + Data + "|status=" + std::to_string(alarmStatus));
    fakes::mail_depths.push_back(fakes::mutex_depth);
    return fakes::email_result;
}

bool wiflyEmailTemporary(uint8_t result) { return result != WIFLY_EMAIL_SENT && fakes::email_temporary; }

namespace {
int fakeMutex;
}

xQueueHandle xQueueCreateMutex(unsigned char) { return &fakeMutex; }

portBASE_TYPE xQueueTakeMutexRecursive(xQueueHandle, portTickType xBlockTime)
{
    if (fakes::mutex_busy && xBlockTime == 0)
        return pdFAIL;
    ++fakes::mutex_depth;
    return pdPASS;
}

portBASE_TYPE xQueueGiveMutexRecursive(xQueueHandle)
{
    --fakes::mutex_depth;
    return pdPASS;
}

// The tick hook's count, set by the tests.
volatile uint32_t tickCount = 0;
