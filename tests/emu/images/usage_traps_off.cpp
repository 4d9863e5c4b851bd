// A board image with CCR's trap bits clear, as after reset: it writes CCR and reads it
// back, then makes the accesses and divisions that fault only with the traps set (an
// unaligned word and half-word load, an unaligned word store, SDIV and UDIV by zero) and
// keeps what they gave for the test to read.
#include <stdint.h>

#include "LPC17xx.h"

extern "C" {
volatile uint32_t g_ccr_at_reset;
volatile uint32_t g_ccr_with_traps;   // read back after setting both trap bits
volatile uint32_t g_ccr_cleared;      // and after clearing them again
volatile uint32_t g_unaligned_word;   // the word at g_bytes + 1
volatile uint32_t g_unaligned_half;   // the half-word at g_bytes + 3
alignas(4) volatile uint8_t g_bytes[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
alignas(4) volatile uint8_t g_stored[8];  // 0xA1B2C3D4 stored at g_stored + 1
volatile uint32_t g_unsigned_quotient = 0xFFFFFFFFu;  // 100 / 0
volatile uint32_t g_signed_quotient = 0xFFFFFFFFu;    // -100 / 0
volatile uint32_t g_done;
}

namespace {

constexpr uint32_t kCcrTraps = (1u << 3) | (1u << 4);  // UNALIGN_TRP, DIV_0_TRP

uintptr_t address_of(volatile uint8_t* bytes) { return reinterpret_cast<uintptr_t>(bytes); }

}  // namespace

int main(void)
{
    g_ccr_at_reset = SCB->CCR;
    SCB->CCR = g_ccr_at_reset | kCcrTraps;
    g_ccr_with_traps = SCB->CCR;
    SCB->CCR = g_ccr_at_reset;
    g_ccr_cleared = SCB->CCR;
    __DSB();
    __ISB();

    uint32_t word;
    uint32_t half;
    __asm volatile("ldr %0, [%1]" : "=r"(word) : "r"(address_of(g_bytes) + 1));
    __asm volatile("ldrh %0, [%1]" : "=r"(half) : "r"(address_of(g_bytes) + 3));
    g_unaligned_word = word;
    g_unaligned_half = half;
    __asm volatile("str %0, [%1]" : : "r"(0xA1B2C3D4u), "r"(address_of(g_stored) + 1) : "memory");

    uint32_t unsigned_quotient;
    int32_t signed_quotient;
    const uint32_t zero = g_done;
    __asm volatile("udiv %0, %1, %2" : "=r"(unsigned_quotient) : "r"(100u), "r"(zero));
    __asm volatile("sdiv %0, %1, %2" : "=r"(signed_quotient) : "r"(-100), "r"(zero));
    g_unsigned_quotient = unsigned_quotient;
    g_signed_quotient = static_cast<uint32_t>(signed_quotient);
    g_done = 1;
    for (;;)
        __NOP();
}
