// A device on a UART line that keeps every byte the chip sends, with its time.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "sim/periph/serial_peer.h"

class LineRecorder : public sim::SerialPeer {
public:
    void on_byte_from_chip(uint8_t byte) override;
    std::string bytes;
    std::vector<uint64_t> at;  // cycle at which each byte's stop bit ended
};
