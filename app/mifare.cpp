#include "mifare.h"

#include <stdio.h>
#include <string.h>

#include "FreeRTOS.h"
#include "LPC17xx.h"
#include "corvane_settings.h"
#include "log.h"
#include "ram_code.h"
#include "ticks.h"

volatile uint32_t wiegandRing[WIEGAND_RING_BITS];
volatile uint32_t wiegandHead = 0;
volatile uint32_t wiegandTail = 0;
uint32_t cardCode = 0;
int accepted = 0;
int intrusionArmed = 1;

namespace {

const uint32_t ACCEPTED_IDS[3] = {ACCEPTED_IDS_LIST};
static_assert(sizeof(ACCEPTED_IDS) / sizeof(ACCEPTED_IDS[0]) == 3, "three accepted cards");

unsigned long databits[MAX_BITS];
unsigned int bitCount = 0;
char buffIdTx[40];
// Arrival tick of the last bit of the current partial frame (31 bits, as in the ring).
uint32_t lastBitTick = 0;

// The verdict on the last completed frame, until its lines are logged.
enum class Verdict : uint8_t { None, Accepted, Denied, Stale };
Verdict verdict = Verdict::None;
uint32_t verdictCode = 0;

constexpr uint32_t kTickMask = 0x7FFFFFFFu;
constexpr uint32_t kFrameGapTicks = WIEGAND_FRAME_GAP_MS / portTICK_RATE_MS;
constexpr uint32_t kStaleTicks = TICKS_COVERING_MS(WIEGAND_STALE_MS);
static_assert((WIEGAND_RING_BITS & (WIEGAND_RING_BITS - 1u)) == 0u, "the ring wraps with its free-running counts");
static_assert(WIEGAND_RING_BITS >= 2u * WIEGAND_BITS, "two whole frames");

void clearFrame()
{
    bitCount = 0;
    memset(databits, 0, sizeof databits);
}

void logId(uint32_t code)
{
    sprintf(buffIdTx, "ID: %lu\r", static_cast<unsigned long>(code));
    Log_print("%s", buffIdTx);
}

// The check of a completed frame, without its lines.
void judgeFrame()
{
    bool known = false;
    for (const uint32_t id : ACCEPTED_IDS)
        known = known || cardCode == id;
    verdictCode = cardCode;
    if (known) {
        verdict = Verdict::Accepted;
        accepted = 1;
    } else {
        verdict = Verdict::Denied;
        accepted = 0;
        cardCode = 0;
    }
    clearFrame();
}

// A frame read too long ago: logged, and nothing else.
void dropStaleFrame()
{
    verdict = Verdict::Stale;
    verdictCode = cardCode;
    cardCode = 0;
    clearFrame();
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
    cardTake();
    cardLogVerdict();
}

void cardTake(void)
{
    const uint32_t head = wiegandHead;
    uint32_t tail = wiegandTail;
    while (tail != head) {
        const uint32_t entry = wiegandRing[tail % WIEGAND_RING_BITS];
        tail = tail + 1u;
        wiegandTail = tail;  // the entry is read: its slot is free again

        const uint32_t arrived = entry >> 1u;
        // A reader that lost or added a pulse leaves a partial frame behind; once the line
        // has been quiet for a frame gap, the next pulse starts a new card.
        if (bitCount != 0u && ((arrived - lastBitTick) & kTickMask) >= kFrameGapTicks)
            clearFrame();
        databits[bitCount] = entry & 1u;
        bitCount++;
        lastBitTick = arrived;

        if (bitCount == WIEGAND_BITS) {
            for (unsigned int i = 0; i < WIEGAND_BITS; i++)
                cardCode = (cardCode << 1) | static_cast<uint32_t>(databits[i]);
            if (((tickCount - lastBitTick) & kTickMask) > kStaleTicks)
                dropStaleFrame();
            else
                judgeFrame();
            return;
        }
    }
}

void cardLogVerdict(void)
{
    const Verdict said = verdict;
    verdict = Verdict::None;
    const char* line = said == Verdict::Accepted ? "ACCEPTED ID\r"
                       : said == Verdict::Denied ? "DENIED ID\r"
                                                 : "Tarjeta descartada: leída hace más de 2 s\r";
    if (said == Verdict::None)
        return;
    // The verdict and its card stay together on the console.
    Log_hold();
    Log_print("%s", line);
    logId(verdictCode);
    Log_release();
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

namespace {

// From the reader's handlers, which also run while flash is erased or programmed: in SRAM.
CORVANE_RAM_CODE void record(uint32_t bit)
{
    const uint32_t head = wiegandHead;
    if (head - wiegandTail >= WIEGAND_RING_BITS)
        return;
    wiegandRing[head % WIEGAND_RING_BITS] = (tickCount << 1u) | bit;
    wiegandHead = head + 1u;
}

}  // namespace

CORVANE_RAM_CODE void data0(void) { record(0u); }
CORVANE_RAM_CODE void data1(void) { record(1u); }
