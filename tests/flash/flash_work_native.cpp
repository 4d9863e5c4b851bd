// tests/flash/flash_work.cpp on the native engine: the program is linked into the test.
#include <stdint.h>
#include <string.h>

#include <map>
#include <string>

#include "sim/core/machine.h"
#include "system_LPC17xx.h"
#include "tests/flash/flash_work_engine.h"
#include "uart.h"

int flash_work_main(void);
extern volatile int armed;
extern volatile uint32_t tickCount;
extern struct FlashWork g_flash_work;

namespace flash_work {
namespace {

// The variables the test reads, by the names the board image gives them.
const std::map<std::string, const volatile void*>& variables()
{
    static const std::map<std::string, const volatile void*> known = {
        {"g_flash_work", &g_flash_work}, {"armed", &armed},           {"tickCount", &tickCount},
        {"UART3Buffer", UART3Buffer},    {"UART3Count", &UART3Count}, {"UART3Status", &UART3Status},
    };
    return known;
}

const volatile uint8_t* at(const char* symbol, uint32_t offset)
{
    return static_cast<const volatile uint8_t*>(variables().at(symbol)) + offset;
}

}  // namespace

bool boot(std::string&)
{
    sim::power_up();
    // The board's start-up sets the clocks before the program's main, as on the chip.
    sim::boot([] {
        SystemInit();
        flash_work_main();
    });
    return true;
}

uint32_t word(const char* symbol, uint32_t index)
{
    uint32_t value = 0;
    for (uint32_t i = 0; i < 4; ++i)
        value |= uint32_t{at(symbol, 4 * index + i)[0]} << (8 * i);
    return value;
}

uint8_t byte(const char* symbol, uint32_t index) { return at(symbol, index)[0]; }

std::optional<Masks> masks_since_last() { return std::nullopt; }

}  // namespace flash_work
