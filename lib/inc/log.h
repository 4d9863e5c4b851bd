// The log console: LF, "LOG_INFO: ", then the caller's text, on one serial port.
#pragma once

#include <stdint.h>

#include "serial.h"

// The log's port; 0 means the log is off (so UART0 cannot carry the log).
extern uint_fast8_t log_port;

// Makes `port` the log's port, whatever happens next, and starts it; returns what
// Serial_start returns.
uint_fast8_t Log_start(uint_fast8_t port, serial_baudrate baudRate);

// Sends the prefix and the formatted text as one message. Returns the length of the
// text sent (prefix not counted), 0 while the log is off.
uint_fast16_t Log_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The messages logged between the two calls go out together: no other task's message falls
// between them.
void Log_hold(void);
void Log_release(void);
