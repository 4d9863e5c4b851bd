// Recording doubles of what the alarm controller and the card reader call.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "FreeRTOS.h"

namespace fakes {

// Every call, in order: "log:<text>", "pad<n>=<v>", "mail:<subject>|<body>|status=<alarmStatus>".
extern std::vector<std::string> events;
// Receiver of each e-mail, in order.
extern std::vector<std::string> receivers;
// What wiflyEmail answers.
extern uint8_t email_result;
// Whether wiflyEmailTemporary calls a failure temporary.
extern bool email_temporary;

// The outbox's lock: its depth, whether another task holds it (a take that must not wait
// then fails), and the depth each e-mail found.
extern int mutex_depth;
extern bool mutex_busy;
extern std::vector<int> mail_depths;

// The log lines alone, without the "log:" tag.
std::vector<std::string> log_lines();

}  // namespace fakes
