#include "alarm.h"

#include "LPC17xx.h"
#include "event_log.h"
#include "gpio.h"
#include "log.h"

int alarmStatus = OFF;
int magnethicStatus = 0;
int volumethricStatus = 0;

namespace {

constexpr uint32_t kEint2Bit = 0x4u;

// Pads 7 and 8 always move together, 7 first.
void outputs(uint8_t level)
{
    Gpio_set(PAD_ALARM_A, level);
    Gpio_set(PAD_ALARM_B, level);
}

// The OFF -> ON step shared by the three detections. The outputs come first: a log line
// may wait for the console behind the mail task's, and the siren must not.
void activate(int magnethic, int volumethric, const char* detection, uint8_t sensors)
{
    alarmStatus = ON;
    magnethicStatus = magnethic;
    volumethricStatus = volumethric;
    outputs(1);
    // The two lines stay together on the console: another task's line never splits them.
    Log_hold();
    Log_print("Alarma Activada\r");
    Log_print("%s", detection);
    Log_release();
    eventLogPost(EVENT_ALARM, sensors, 0);
}

}  // namespace

void alarmInit(void)
{
    Gpio_config(PAD_DOOR, GPIO_IN);
    Gpio_config(PAD_MOTION, GPIO_IN);
    Gpio_config(PAD_SPARE, GPIO_IN);
    Gpio_config(PAD_ARMED_LED, GPIO_OUT);
    Gpio_config(PAD_DISARMED_LED, GPIO_OUT);
    Gpio_config(PAD_ALARM_A, GPIO_OUT);
    Gpio_config(PAD_ALARM_B, GPIO_OUT);
    Gpio_config(PAD_DOOR_STRIKE, GPIO_OUT);

    // The two indicators are open drain (P0.6, then P0.0).
    LPC_PINCON->PINMODE_OD0 |= 0x40u;
    LPC_PINCON->PINMODE_OD0 |= 0x01u;

    // P2.12 as EINT2, on the falling edge; its port-2 falling-edge status is what the
    // handler tests.
    LPC_PINCON->PINSEL4 &= ~0x03000000u;
    LPC_PINCON->PINSEL4 |= 0x01000000u;
    LPC_GPIOINT->IO2IntEnF |= 0x1000u;
    LPC_SC->EXTMODE |= kEint2Bit;
    LPC_SC->EXTPOLAR &= ~kEint2Bit;
    LPC_SC->EXTINT |= kEint2Bit;
    NVIC_EnableIRQ(EINT2_IRQn);
}

void alarmOn(int typeAlarm)
{
    switch (typeAlarm) {
    case MAGNETHIC:
        if (alarmStatus == OFF) {
            activate(1, 0, "Detección Magnético\r", EVENT_SOURCE_DOOR);
        } else if (volumethricStatus == 1) {
            Log_print("Detección Magnético\r");
            volumethricStatus = 0;
        }
        break;
    case VOLUMETHRIC:
        if (alarmStatus == OFF) {
            activate(0, 1, "Detección Volumétrico\r", EVENT_SOURCE_MOTION);
        } else if (magnethicStatus == 1) {
            Log_print("Detección Volumétrico\r");
            magnethicStatus = 0;
        }
        break;
    case BOTH:
        // A report of one sensor alone is forgotten, so that the pair is reported once.
        if (magnethicStatus != volumethricStatus) {
            magnethicStatus = 0;
            volumethricStatus = 0;
        }
        if (alarmStatus == OFF) {
            activate(0, 0, "Detección Magnético y Volumétrico\r", EVENT_SOURCE_BOTH);
        } else if (magnethicStatus == 0 && volumethricStatus == 0) {
            Log_print("Detección Magnético y Volumétrico\r");
            magnethicStatus = 1;
            volumethricStatus = 1;
        }
        break;
    default:
        break;
    }
}

void alarmOff(void)
{
    if (alarmStatus == OFF) {
        outputs(0);
        return;
    }
    alarmStatus = OFF;
    outputs(0);
    Log_print("Alarma restablecida\r");
    eventLogPost(EVENT_RESTORE, EVENT_SOURCE_NONE, 0);
}

uint8_t alarm_getStatus(void) { return static_cast<uint8_t>(alarmStatus); }
