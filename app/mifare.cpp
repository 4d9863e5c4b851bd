#include "mifare.h"

#include <stdio.h>
#include <string.h>

#include "FreeRTOS.h"
#include "LPC17xx.h"
#include "corvane_settings.h"
#include "log.h"
#include "task.h"

volatile int DataMifare0 = 0;
volatile int DataMifare1 = 0;
uint32_t cardCode = 0;
int accepted = 0;
int intrusionArmed = 1;

namespace {

const uint32_t ACCEPTED_IDS[3] = {ACCEPTED_IDS_LIST};
static_assert(sizeof(ACCEPTED_IDS) / sizeof(ACCEPTED_IDS[0]) == 3, "three accepted cards");

unsigned long databits[MAX_BITS];
unsigned int bitCount = 0;
char buffIdTx[40];
// Tick of the poll that took the last bit of the current partial frame.
portTickType lastBitTick = 0;

constexpr portTickType kFrameGapTicks = WIEGAND_FRAME_GAP_MS / portTICK_RATE_MS;

void clearFrame()
{
    bitCount = 0;
    memset(databits, 0, sizeof databits);
}

void logId()
{
    sprintf(buffIdTx, "ID: %lu\r", static_cast<unsigned long>(cardCode));
    Log_print("%s", buffIdTx);
}

}  // namespace

void mifareInit(void)
{
    LPC_PINCON->PINSEL4 &= ~0x00F00000u;
    LPC_PINCON->PINSEL4 |= 0x00500000u;
    LPC_GPIOINT->IO2IntEnF |= 0xC00u;
    LPC_SC->EXTMODE |= 0x3u;
    LPC_SC->EXTPOLAR &= ~0x3u;
    LPC_SC->EXTINT |= 0x3u;
    NVIC_EnableIRQ(EINT0_IRQn);
    NVIC_EnableIRQ(EINT1_IRQn);
}

void cardReader(void)
{
    const portTickType now = xTaskGetTickCount();
    // A reader that lost or added a pulse leaves a partial frame behind; once the line
    // has been quiet for a frame gap, the next pulse starts a new card.
    if (bitCount != 0u && static_cast<portTickType>(now - lastBitTick) >= kFrameGapTicks)
        clearFrame();

    if (DataMifare0 == 1) {
        bitCount++;
        DataMifare0 = 0;
    } else if (DataMifare1 == 1) {
        databits[bitCount] = 1;
        bitCount++;
        DataMifare1 = 0;
    } else {
        return;
    }
    lastBitTick = now;

    if (bitCount == WIEGAND_BITS) {
        for (unsigned int i = 0; i < WIEGAND_BITS; i++)
            cardCode = (cardCode << 1) | static_cast<uint32_t>(databits[i]);
        checkID();
    }
}

void checkID(void)
{
    bool known = false;
    for (const uint32_t id : ACCEPTED_IDS)
        known = known || cardCode == id;

    if (known) {
        Log_print("ACCEPTED ID\r");
        accepted = 1;
        logId();
        clearFrame();
    } else {
        Log_print("DENIED ID\r");
        logId();
        accepted = 0;
        cardCode = 0;
        clearFrame();
    }
}

uint8_t acceptedID(void)
{
    if (accepted == 1) {
        accepted = 0;
        return 1;
    }
    return 0;
}

uint32_t getCardCode(void) { return cardCode; }

void resetCardcode(void)
{
    cardCode = 0;
    // The bits go too: a DATA0 bit only counts, so it relies on its entry being 0.
    clearFrame();
}

void Armed(void) { intrusionArmed = 1; }
void Disarmed(void) { intrusionArmed = 0; }

void data0(void) { DataMifare0 = 1; }
void data1(void) { DataMifare1 = 1; }
