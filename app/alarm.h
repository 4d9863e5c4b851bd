// Alarm controller: the sensor, indicator, alarm and door-strike pads, the arm/disarm
// button on EINT2, the latched alarm outputs (pads 7 and 8), its log lines and e-mails.
#pragma once

#include <stdint.h>

#include "corvane_settings.h"

// Detections, the values of alarmOn's typeAlarm.
#define MAGNETHIC 0
#define VOLUMETHRIC 1
#define BOTH 2

// The panel's pads (port x 32 + pin, all on port 0), set up by alarmInit.
#define PAD_ARMED_LED 0     // armed indicator, open drain
#define PAD_DOOR 1          // magnetic door contact: 1 at rest
#define PAD_MOTION 2        // volumetric detector: 1 at rest
#define PAD_SPARE 5         // configured, never read
#define PAD_DISARMED_LED 6  // disarmed indicator, open drain
#define PAD_ALARM_A 7       // alarm outputs, always switched together, 7 first
#define PAD_ALARM_B 8
#define PAD_DOOR_STRIKE 9

// Recipient of every e-mail the panel sends.
#define MAIL_RECEIVER MAIL_RECEIVER_TEXT

enum status { OFF = 0, ON = 1 };

// Written by the supervision task only (through alarmOn/alarmOff); 0 or 1 each.
extern int alarmStatus;
extern int magnethicStatus;    // a magnetic detection may still be reported while ON
extern int volumethricStatus;  // a volumetric detection may still be reported while ON

// Pads and the button interrupt; the button toggles `armed` from here on.
void alarmInit(void);
// A detection on an armed turn: the first one switches the outputs on and mails the
// alarm; later ones only report a change of sensor.
void alarmOn(int typeAlarm);
// A disarmed turn: outputs off; an alarm that was ON is restored and mailed.
void alarmOff(void);
// alarmStatus: OFF or ON.
uint8_t alarm_getStatus(void);
