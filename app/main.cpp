// The panel's application: start-up, the supervision, access-control and mail tasks, the
// two card-reader interrupt entries and the kernel hooks (the tick hook counts ticks and
// latches the sensors' detections). The panel's two tasks never wait on mail: they post
// events to the outbox, which the mail task alone empties.
#include "FreeRTOS.h"
#include "LPC17xx.h"
#include "alarm.h"
#include "button.h"
#include "corvane_settings.h"
#include "event_log.h"
#include "gpio.h"
#include "installer_console.h"
#include "intrusion_latch.h"
#include "log.h"
#include "mifare.h"
#include "outbox.h"
#include "reset_cause.h"
#include "serial.h"
#include "task.h"
#include "ticks.h"
#include "utils.h"
#include "watchdog.h"
#include "wifly.h"

#define configTYP_STACK_SIZE 1024
#define MILIS_TO_TICKS(ms) (ms / portTICK_RATE_MS)
#define PERIOD_TIME 0.1

// 1 armed, 0 disarmed; the panel is armed at power-up. Toggled by the button handler,
// so every access is one load or one store.
volatile int armed = 1;
volatile uint32_t tickCount = 0;

static char wlanSsidText[] = WLAN_SSID_TEXT;
static char wlanPwdText[] = WLAN_PWD_TEXT;
static char* WLAN_SSID = wlanSsidText;
static char* WLAN_PWD = wlanPwdText;

namespace {

constexpr uint32_t kDoorStrikeMs = 2000;

// The tasks the watchdog waits for, one bit each: each checks in at the top of its main loop,
// the mail task also from every millisecond of the driver's waits.
constexpr uint32_t kSupervisionTask = 1u << 0;
constexpr uint32_t kAccessTask = 1u << 1;
constexpr uint32_t kMailTask = 1u << 2;

// The panel's tasks only ever delay by zero ticks: a yield to the next one.
void yield() { vTaskDelay(static_cast<portTickType>(MILIS_TO_TICKS(PERIOD_TIME))); }

// The mail task looks at the outbox this often when it has nothing to send: an event
// posted waits at most this long for its first attempt.
constexpr uint32_t kMailLookMs = 10;

// The door strike's pulse, timed by the access task's turns so that it reads cards meanwhile.
// Its off tick is the access task's alone.
bool strikeHeld = false;
uint32_t strikeOffTick = 0;

void strikeOn()
{
    Gpio_set(PAD_DOOR_STRIKE, 1);
    strikeHeld = true;
    // One tick more: the tick before this one may have come late (a flash programme holds
    // interrupts off for a millisecond), and the pulse must not come short for it.
    strikeOffTick = tickCount + TICKS_COVERING_MS(kDoorStrikeMs) + 1u;
}

void strikeTurn()
{
    if (strikeHeld && static_cast<int32_t>(tickCount - strikeOffTick) >= 0) {
        Gpio_set(PAD_DOOR_STRIKE, 0);
        strikeHeld = false;
    }
}

// The alarm a disarmed turn still owes to detections latched while armed.
void raiseLatched(uint32_t latched)
{
    const bool door = (latched & LATCHED_DOOR) != 0u;
    const bool motion = (latched & LATCHED_MOTION) != 0u;
    if (door && motion)
        alarmOn(BOTH);
    else if (door)
        alarmOn(MAGNETHIC);
    else if (motion)
        alarmOn(VOLUMETHRIC);
}

}  // namespace

static void checkPeripherals(void* pvParameters)
{
    (void)pvParameters;
    int reposeStatus = 0;
    uint32_t pressesSeen = buttonPresses;
    for (;;) {
        watchdogCheckIn(kSupervisionTask);
        yield();
        // One read per turn: the turn acts on this value even if the button changes it.
        const int panelArmed = armed;
        const uint32_t presses = buttonPresses;
        if (presses != pressesSeen) {
            pressesSeen = presses;
            eventLogPost(panelArmed != 0 ? EVENT_ARMED : EVENT_DISARMED, EVENT_SOURCE_BUTTON, 0);
        }
        if (panelArmed == 0) {
            Gpio_set(PAD_ARMED_LED, 0);
            Gpio_set(PAD_DISARMED_LED, 1);
            // A detection latched while armed, before this disarm was seen, is an alarm
            // that the disarm then restores.
            raiseLatched(takeDetections());
            Disarmed();
            alarmOff();
            yield();
        } else {
            Gpio_set(PAD_DISARMED_LED, 0);
            Gpio_set(PAD_ARMED_LED, 1);
            Armed();
            yield();
            // A detection latched since the last turn counts even if the sensor is back at rest.
            const uint32_t latched = takeDetections();
            const int magnethicContact = (latched & LATCHED_DOOR) != 0u ? 0 : GPIO_getValue(PAD_DOOR);
            const int volumetricDetector = (latched & LATCHED_MOTION) != 0u ? 0 : GPIO_getValue(PAD_MOTION);
            if (magnethicContact == 1 && volumetricDetector == 1) {
                if (reposeStatus == 0) {
                    Log_print("Reposo\r");
                    reposeStatus = 1;
                }
            } else {
                if (volumetricDetector == 1)
                    alarmOn(MAGNETHIC);
                else if (magnethicContact == 1)
                    alarmOn(VOLUMETHRIC);
                else
                    alarmOn(BOTH);
                reposeStatus = 0;
            }
            yield();
        }
    }
}

static void accessControl(void* pvParameters)
{
    (void)pvParameters;
    for (;;) {
        watchdogCheckIn(kAccessTask);
        yield();
        cardTake();
        if (acceptedID() == 1) {
            // The button toggles `armed` too. With EINT2 held off between the test and the
            // store, a press in that window is taken after the store instead of being lost.
            NVIC_DisableIRQ(EINT2_IRQn);
            const int arming = armed == 0 ? 1 : 0;
            armed = arming;
            NVIC_EnableIRQ(EINT2_IRQn);

            if (arming == 0)
                strikeOn();
            cardLogVerdict();
            eventLogPost(arming == 1 ? EVENT_ARMED : EVENT_DISARMED, EVENT_SOURCE_CARD, getCardCode());
            resetCardcode();
        } else {
            cardLogVerdict();
        }
        strikeTurn();
        yield();
    }
}

// The mail task: the only user of the module after start-up; nothing waits on it.
static void mailService(void* pvParameters)
{
    (void)pvParameters;
    for (;;) {
        watchdogCheckIn(kMailTask);
        eventLogFlush();
        outboxTurn(armed);
        if (installerConsoleTakeLogRequest())
            eventLogPrintStart();
        eventLogPrintTurn();
        vTaskDelay(static_cast<portTickType>(MILIS_TO_TICKS(kMailLookMs)));
    }
}

namespace {

struct TaskEntry {
    pdTASK_CODE code;
    const char* name;
    unsigned short depth;
    unsigned portBASE_TYPE priority;
};

const TaskEntry kTasks[] = {
    {checkPeripherals, "CheckPeripherals", configTYP_STACK_SIZE, 1},
    {accessControl, "accessControl", configTYP_STACK_SIZE, 1},
    {mailService, "mail", configTYP_STACK_SIZE, 1},
};

}  // namespace

int main(void)
{
    // First, so that every later step, the clocks already set, is under the watchdog; the
    // start-up's waits feed it until the tasks are supervised.
    watchdogStart();
    const ResetCause resetCause = resetCauseTake();
    Log_start(SERIAL_PORT1, BAUD_115200);
    installerConsoleStart();
    Log_print("Reinicio: %s\r", resetCauseName(resetCause));
    Wifly_init(SERIAL_PORT3, BAUD_57600);
    alarmInit();
    mifareInit();
    outboxInit(MAIL_RETRY_S, MAIL_TEST_HOURS);
    // The e-mails still owed from before, then this start's event (and, unless a power-up, its
    // e-mail: any other start is news to the owner).
    eventLogStart(resetCause);
    WiflyConect(WLAN_PWD, WLAN_SSID);
    watchdogSupervise(kSupervisionTask | kAccessTask | kMailTask, kMailTask);
    for (const TaskEntry& task : kTasks)
        xTaskCreate(task.code, reinterpret_cast<const signed char*>(task.name), task.depth, nullptr,
                    task.priority, nullptr);
    vTaskStartScheduler();
    for (;;)
        __NOP();
}

extern "C" {

// The entries the vector table and the kernel bind. The card reader's and the tick hook
// also run while flash is erased or programmed, so they lie in SRAM (platform/ram_code.h),
// as everything they call.
#include "ram_code.h"

// DATA0 of the card reader (P2.10).
CORVANE_RAM_CODE void EINT0_IRQHandler(void)
{
    NVIC_DisableIRQ(EINT0_IRQn);
    if ((LPC_GPIOINT->IO2IntStatF & (1u << 10)) != 0u)
        data0();
    // Cleared even when the status bit reads 0: a flag left set would re-enter at once.
    LPC_SC->EXTINT &= 0x1u;
    NVIC_EnableIRQ(EINT0_IRQn);
}

// DATA1 of the card reader (P2.11).
CORVANE_RAM_CODE void EINT1_IRQHandler(void)
{
    NVIC_DisableIRQ(EINT1_IRQn);
    if ((LPC_GPIOINT->IO2IntStatF & (1u << 11)) != 0u)
        data1();
    LPC_SC->EXTINT &= 0x2u;
    NVIC_EnableIRQ(EINT1_IRQn);
}

void vApplicationStackOverflowHook(xTaskHandle* pxTask, signed char* pcTaskName)
{
    (void)pxTask;
    Log_print("[ERROR] Stack Overflow\r");
    Log_print("%s", reinterpret_cast<const char*>(pcTaskName));
    for (;;)
        __NOP();
}

void vApplicationMallocFailedHook(void)
{
    for (;;)
        __NOP();
}

void vApplicationIdleHook(void) {}

// Runs inside the kernel's tick, and during an erase or a programme inside the flash port's
// own tick: only loads and stores, no kernel call. Its work belongs to the chip's ticks, each
// a SysTick exception; the ticks the kernel takes later from a task (those of an erase or a
// programme, app/flash_port.cpp) had it done when they came.
CORVANE_RAM_CODE void vApplicationTickHook(void)
{
    if ((SCB->ICSR & 0x1FFu) == 0u)  // VECTACTIVE: no exception, a task
        return;
    tickCount = tickCount + 1u;
    buttonTick();
    if (armed != 0)
        latchDetections();
}

}  // extern "C"
