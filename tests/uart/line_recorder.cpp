/*
 * Keeps received bytes and their arrival cycles at matching indexes.
 */
#include "line_recorder.h"

#include "sim/core/clock.h"

void LineRecorder::on_byte_from_chip(uint8_t byte)
{
    bytes.push_back(static_cast<char>(byte));
    at.push_back(sim::now());
}
