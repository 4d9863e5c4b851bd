// Wiegand-26 card reader: DATA0 on P2.10 (EINT0), DATA1 on P2.11 (EINT1). The handlers
// record each pulse as a bit, with its arrival tick, in a ring; the access control task's
// poll takes every bit that has arrived, checks each 26-bit frame and reports an
// accepted card once.
#pragma once

#include <stdint.h>

#define MAX_BITS 100
#define WIEGAND_BITS 26
// A partial frame with no new pulse for this long is dropped: a lost or extra pulse
// then costs only the card it belongs to.
#define WIEGAND_FRAME_GAP_MS 50
// A frame whose last bit is older than this when it is taken is logged and dropped, never
// acted on: a door opened then would open for nobody.
#define WIEGAND_STALE_MS 2000
// Bits the ring holds between two polls: two whole frames and more (a power of two). A
// pulse that finds it full is dropped, as a pulse lost on the wire would be.
#define WIEGAND_RING_BITS 64u

// The ring: each entry is a bit (bit 0) and the tick of its arrival (bits 31:1). The
// handlers write the entries and the head, the poll writes the tail; both counts run
// free and each is one load or one store.
extern volatile uint32_t wiegandRing[WIEGAND_RING_BITS];
extern volatile uint32_t wiegandHead;  // bits recorded
extern volatile uint32_t wiegandTail;  // bits taken
// Code of the last accepted frame until resetCardcode(); 0 otherwise.
extern uint32_t cardCode;
// 1 from an accepted check until acceptedID() takes it (or a later check denies).
extern int accepted;
// Last panel state reported by the supervision task (1 armed, 0 disarmed).
extern int intrusionArmed;

// P2.10/P2.11 as EINT0/EINT1 on the falling edge, interrupts enabled.
void mifareInit(void);
// Takes the bits that have arrived, in their order, up to the end of a frame: the 26th
// bit completes it and is checked, and the bits after it wait for the next poll, so
// that each verdict is seen by the caller before the next frame's. Then logs the verdict:
// cardTake() followed by cardLogVerdict().
void cardReader(void);
// cardReader in two steps, for a caller that acts on an accepted card before its log lines,
// which may wait for the console: the bits and the check, then the verdict's lines (none
// when no frame was completed since the last call).
void cardTake(void);
void cardLogVerdict(void);
// 1 once per accepted card, 0 otherwise.
uint8_t acceptedID(void);
uint32_t getCardCode(void);
// Clears the card code and the bit count.
void resetCardcode(void);
void Armed(void);
void Disarmed(void);
// Called by EINT0_IRQHandler / EINT1_IRQHandler only: record a 0 / a 1.
void data0(void);
void data1(void);
