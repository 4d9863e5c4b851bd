#include "intrusion_latch.h"

#include "FreeRTOS.h"
#include "LPC17xx.h"
#include "ram_code.h"
#include "task.h"

namespace {

static_assert(PAD_DOOR < 32 && PAD_MOTION < 32, "both sensors on port 0");
constexpr uint32_t kSensors = LATCHED_DOOR | LATCHED_MOTION;

// Set by the tick hook, cleared by the supervision task inside a critical section (which
// holds the tick off), so no detection is lost between the task's read and its clear.
volatile uint32_t latched = 0;

}  // namespace

// From the tick hook, which also runs while flash is erased or programmed: in SRAM.
CORVANE_RAM_CODE void latchDetections(void)
{
    // A sensor reads 0 while it detects.
    const uint32_t detecting = ~static_cast<uint32_t>(LPC_GPIO0->FIOPIN) & kSensors;
    latched = latched | detecting;
}

uint32_t takeDetections(void)
{
    taskENTER_CRITICAL();
    const uint32_t taken = latched;
    latched = 0;
    taskEXIT_CRITICAL();
    return taken;
}
