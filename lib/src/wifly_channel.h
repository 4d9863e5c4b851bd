// Command channel of the WiFly driver as its e-mail side uses it: the channel's lock, the
// driver buffers, command lines, and the reply-wait primitives on the module's UART.
// Private to the driver (lib/src); nothing outside it includes this.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "FreeRTOS.h"
#include "task.h"
#include "uart.h"
#include "wifly.h"

namespace wifly {

constexpr uint32_t kPort = UART_PORT3;

// Bound of a discarded answer in command mode.
constexpr uint32_t kDiscardMs = WIFLY_REPLY_MS;
// The module takes "$$$" only after 250 ms without input; a little more, for the last
// byte still on the wire.
constexpr uint32_t kGuardMs = 300;

// Bytes received since the last UART_ReceiveStart, as its last peek counted them.
extern uint32_t received;

// `wiflyMux`, taken and given when it exists.
void lock();
void unlock();

void WiflyCleanBuffers();

void logReply(uint32_t count);

// buffTx := first followed by second; false (and buffTx empty) when that is no command line.
bool compose(const char* first, const char* second);

void sendTx(int port, size_t length);

// Copies what arrived since the last UART_ReceiveStart into buffRx; returns the length of
// that text (a NUL byte ends it) and keeps the count of bytes in `received`.
uint32_t peek();

// Time spent waiting on the module, read on the kernel's tick: each step pauses a
// millisecond and counts the milliseconds that really passed, at least one. A bound then
// holds whatever a step's own work costs on top (a full receive window scanned, the
// module's interrupts, the other task's turn), and the count still moves where no tick runs.
struct WaitClock {
    portTickType lastTick;
};
WaitClock startWait();
uint32_t waitStepMs(WaitClock& clock);

// Waits until the receiver has been quiet for kQuietMs (after something came, when
// `needAnswer`), at most `boundMs`.
void awaitQuiet(uint32_t boundMs, bool needAnswer);

// Waits until `token` has arrived, at most `boundMs`.
void awaitText(const char* token, uint32_t boundMs);

// `text` as a command line whose answer is dropped.
void commandDiscardingAnswer(const char* text);

}  // namespace wifly
