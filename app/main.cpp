// The panel's application: start-up, the supervision and access-control tasks, the
// three external-interrupt entries and the kernel hooks (the tick hook counts ticks and
// latches the sensors' detections).
#include "FreeRTOS.h"
#include "LPC17xx.h"
#include "alarm.h"
#include "corvane_settings.h"
#include "gpio.h"
#include "intrusion_latch.h"
#include "log.h"
#include "mifare.h"
#include "outbox.h"
#include "serial.h"
#include "task.h"
#include "ticks.h"
#include "utils.h"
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
// A mechanical contact bounces for a few milliseconds: an edge this soon after the one
// that toggled belongs to the same press.
constexpr uint32_t kButtonDebounceMs = 50;
constexpr uint32_t kButtonDebounceTicks = TICKS_COVERING_MS(kButtonDebounceMs);

// Tick of the press that last toggled `armed`, used by the button handler alone. It
// starts a whole window back, so the first press is always taken.
uint32_t buttonToggleTick = 0u - (kButtonDebounceTicks + 1u);

// Both tasks only ever delay by zero ticks: a yield to the other one.
void yield() { vTaskDelay(static_cast<portTickType>(MILIS_TO_TICKS(PERIOD_TIME))); }

}  // namespace

static void checkPeripherals(void* pvParameters)
{
    (void)pvParameters;
    int reposeStatus = 0;
    for (;;) {
        yield();
        // One read per turn: the turn acts on this value even if the button changes it.
        const int panelArmed = armed;
        if (panelArmed == 0) {
            Gpio_set(PAD_ARMED_LED, 0);
            Gpio_set(PAD_DISARMED_LED, 1);
            // A disarm forgets what was latched while armed.
            (void)takeDetections();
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
        // Between turns: the e-mails due for a retry, the periodic test e-mail.
        outboxTurn(panelArmed);
    }
}

static void accessControl(void* pvParameters)
{
    (void)pvParameters;
    for (;;) {
        yield();
        cardReader();
        if (acceptedID() == 1) {
            // The button toggles `armed` too. With EINT2 held off between the test and the
            // store, a press in that window is taken after the store instead of being lost.
            NVIC_DisableIRQ(EINT2_IRQn);
            const int arming = armed == 0 ? 1 : 0;
            armed = arming;
            NVIC_EnableIRQ(EINT2_IRQn);

            if (arming == 0) {
                Gpio_set(PAD_DOOR_STRIKE, 1);
                Utils_delayMs(kDoorStrikeMs);
                Gpio_set(PAD_DOOR_STRIKE, 0);
            }
            (void)outboxSend(arming == 1 ? MAIL_ARMED : MAIL_DISARMED, getCardCode());
            resetCardcode();
        }
        yield();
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
};

}  // namespace

int main(void)
{
    Log_start(SERIAL_PORT1, BAUD_115200);
    Wifly_init(SERIAL_PORT3, BAUD_57600);
    alarmInit();
    mifareInit();
    outboxInit(MAIL_RETRY_S, MAIL_TEST_HOURS);
    WiflyConect(WLAN_PWD, WLAN_SSID);
    for (const TaskEntry& task : kTasks)
        xTaskCreate(task.code, reinterpret_cast<const signed char*>(task.name), task.depth, nullptr,
                    task.priority, nullptr);
    vTaskStartScheduler();
    for (;;)
        __NOP();
}

extern "C" {

// DATA0 of the card reader (P2.10).
void EINT0_IRQHandler(void)
{
    NVIC_DisableIRQ(EINT0_IRQn);
    if ((LPC_GPIOINT->IO2IntStatF & (1u << 10)) != 0u)
        data0();
    // Cleared even when the status bit reads 0: a flag left set would re-enter at once.
    LPC_SC->EXTINT &= 0x1u;
    NVIC_EnableIRQ(EINT0_IRQn);
}

// DATA1 of the card reader (P2.11).
void EINT1_IRQHandler(void)
{
    NVIC_DisableIRQ(EINT1_IRQn);
    if ((LPC_GPIOINT->IO2IntStatF & (1u << 11)) != 0u)
        data1();
    LPC_SC->EXTINT &= 0x2u;
    NVIC_EnableIRQ(EINT1_IRQn);
}

// The arm/disarm button (P2.12): a press toggles `armed`; the edges of its bounce, within
// the debounce window of the edge that toggled, are ignored.
void EINT2_IRQHandler(void)
{
    NVIC_DisableIRQ(EINT2_IRQn);
    if ((LPC_GPIOINT->IO2IntStatF & 0x1000u) != 0u) {
        const uint32_t now = tickCount;
        if (now - buttonToggleTick > kButtonDebounceTicks) {
            armed = armed == 1 ? 0 : 1;
            buttonToggleTick = now;
        }
    }
    LPC_SC->EXTINT &= 0x4u;
    NVIC_EnableIRQ(EINT2_IRQn);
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

// Runs inside the kernel's tick: only loads and stores, no kernel call.
void vApplicationTickHook(void)
{
    tickCount = tickCount + 1u;
    if (armed != 0)
        latchDetections();
}

}  // extern "C"
