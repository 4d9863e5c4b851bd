// The arm/disarm push button on P2.12 (EINT2 on the falling edge, set up by alarmInit). A
// press toggles `armed` only when the button has been quiet before it: up, with no edge of
// any kind, for 50 ms. So a contact that bounces, however long, and a release that chatters
// toggle once per press. The tick hook counts the quiet from the pin; the interrupt handler
// counts the edges. Each word has one writer, and no tick count is compared, so nothing wraps.
#pragma once

#include <stdint.h>

// 1 armed, 0 disarmed (app/main.cpp); toggled by the button's handler.
extern volatile int armed;

// Presses taken so far, by the handler alone (wraps; compared for equality only).
extern volatile uint32_t buttonPresses;

// Tick hook only, at every kernel tick: samples the button. Loads and stores, no kernel call.
void buttonTick(void);

extern "C" {
// The EINT2 vector (priority 0): counts the edge; toggles `armed` after a quiet.
void EINT2_IRQHandler(void);
}
