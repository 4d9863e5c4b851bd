// A board image that the watchdog resets twice: first by a time-out, then by a feed broken
// by a read between its two writes. At each start it notes RSID and WDMOD in a record in AHB
// SRAM, which this image does not otherwise use, so its start-up leaves the record alone
// and a reset keeps it.
#include <stdint.h>

#include "LPC17xx.h"

namespace {

constexpr uint32_t kWden = 1u << 0;
constexpr uint32_t kWdreset = 1u << 1;
constexpr uint32_t kMagic = 0x57445447;  // marks a record begun since power-up

struct Record {
    uint32_t magic;
    uint32_t starts;
    uint32_t rsid[4];
    uint32_t wdmod[4];
};

Record& record() { return *reinterpret_cast<Record*>(0x2007C000u); }

void feed()
{
    LPC_WDT->WDFEED = 0xAA;
    LPC_WDT->WDFEED = 0x55;
}

}  // namespace

int main(void)
{
    Record& r = record();
    if (r.magic != kMagic) {
        r.magic = kMagic;
        r.starts = 0;
    }
    const uint32_t start = r.starts;
    if (start < 4) {
        r.rsid[start] = LPC_SC->RSID;
        r.wdmod[start] = LPC_WDT->WDMOD;
    }
    r.starts = start + 1;
    LPC_SC->RSID = 0x3F;  // the next start sees the next reset's cause alone

    if (start < 2) {
        LPC_WDT->WDTC = 1000;  // 1 ms on the RC oscillator
        LPC_WDT->WDMOD = kWden | kWdreset;
        feed();
    }
    if (start == 1) {
        LPC_WDT->WDFEED = 0xAA;
        (void)LPC_WDT->WDTV;
    }
    for (;;)
        __NOP();
}
