// Detections that happen between two turns of the supervision task. While the panel is
// armed the tick hook samples the door contact and the motion detector at every kernel
// tick and latches each detection; the supervision task takes the latches on its next
// armed turn. So a door opened and closed while the task is inside an e-mail still
// raises the alarm.
#pragma once

#include <stdint.h>

#include "alarm.h"

// Bits of the latched detections: the sensors' pins on port 0.
#define LATCHED_DOOR (1u << PAD_DOOR)
#define LATCHED_MOTION (1u << PAD_MOTION)

// Tick hook only, while the panel is armed: a few loads and one store, no kernel call.
void latchDetections(void);
// Supervision task: the detections latched since the last take (LATCHED_ bits), cleared.
uint32_t takeDetections(void);
