// Recording doubles of what the alarm controller and the card reader call.
#pragma once

#include <stdint.h>

#include <functional>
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

// Log_hold's depth, and the lines logged while it was held (no other task's line can fall
// between those of one hold).
extern int log_holds;
extern std::vector<std::string> held_lines;

// Messages stamped so far, the stamp's number of each e-mail tried, and what runs once
// inside the next e-mail (another task's post while the mail task is under way).
extern uint32_t messages_made;
extern std::vector<uint32_t> mail_sequences;
extern std::function<void()> during_email;

// The log lines alone, without the "log:" tag.
std::vector<std::string> log_lines();

}  // namespace fakes
