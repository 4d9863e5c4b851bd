// Wiegand-26 card reader: DATA0 on P2.10 (EINT0), DATA1 on P2.11 (EINT1). The handlers
// hold one pending pulse per line; the access control task's poll takes one pulse per
// call as the next bit, checks each 26-bit frame and reports an accepted card once.
#pragma once

#include <stdint.h>

#define MAX_BITS 100
#define WIEGAND_BITS 26
// A partial frame with no new pulse for this long is dropped: a lost or extra pulse
// then costs only the card it belongs to.
#define WIEGAND_FRAME_GAP_MS 50

// One pending pulse per line: set by the handlers, cleared by the poll.
extern volatile int DataMifare0;
extern volatile int DataMifare1;
// Code of the last accepted frame until resetCardcode(); 0 otherwise.
extern uint32_t cardCode;
// 1 from an accepted check until acceptedID() takes it (or a later check denies).
extern int accepted;
// Last panel state reported by the supervision task (1 armed, 0 disarmed).
extern int intrusionArmed;

// P2.10/P2.11 as EINT0/EINT1 on the falling edge, interrupts enabled.
void mifareInit(void);
// Takes at most one pending pulse, DATA0 first; the 26th bit completes a frame.
void cardReader(void);
// 1 once per accepted card, 0 otherwise.
uint8_t acceptedID(void);
uint32_t getCardCode(void);
// Clears the card code and the bit count.
void resetCardcode(void);
void Armed(void);
void Disarmed(void);
// Called by EINT0_IRQHandler / EINT1_IRQHandler only.
void data0(void);
void data1(void);
// The check of a completed frame, logged as two lines; called by cardReader only.
void checkID(void);
