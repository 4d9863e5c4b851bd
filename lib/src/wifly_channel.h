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

// Logs the reply in buffRx[0, count) with its count of bytes. A NUL byte in it is left out
// of the logged text, which it would end (a terminal shows nothing for one either).
void logReply(uint32_t count);

// buffTx := first followed by second; false (and buffTx empty) when that is no command line.
bool compose(const char* first, const char* second);

void sendTx(int port, size_t length);

// Copies what arrived since the last UART_ReceiveStart into buffRx, followed by a
// terminator, and returns the count of bytes (kept in `received` too). Bytes are bytes: a
// NUL is data, and every reader of the window goes by the count.
uint32_t peek();

// Where `token` first occurs in buffRx[from, received), NUL bytes read as any other; NULL
// when it does not.
const char* findReceived(const char* token, uint32_t from = 0);

// Time spent waiting on the module, read on the kernel's tick: each step pauses a
// millisecond and counts the milliseconds that really passed since the wait began, the
// ticks converted exactly (kernel_tick.h). A bound then holds whatever a step's own work
// costs on top (a full receive window scanned, the module's interrupts, the other task's
// turn). Where no tick runs (before the scheduler starts) each pause counts its 1 ms.
struct WaitClock {
    portTickType startTick;
    uint32_t pauses;     // steps taken
    uint32_t countedMs;  // milliseconds handed out so far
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

// In command mode: asks the module whether it holds an association ("show net", answer
// dropped) and, when it says it does not, joins the network WiflyConect was given again.
// True when it did; false when the module is associated, or nothing was joined yet.
bool joinAgainIfUnassociated();

}  // namespace wifly
