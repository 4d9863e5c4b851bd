// The simulated board's bus: peripheral models attach to address regions and
// serve reads and writes by offset and width. The register proxies of the native
// build and, later, an instruction-set emulator are both fronts onto it.
#pragma once

#include <stdint.h>

#include <vector>

namespace sim {

class BusDevice {
public:
    virtual ~BusDevice() = default;
    virtual uint32_t read(uint32_t offset, unsigned width) = 0;
    virtual void write(uint32_t offset, uint32_t value, unsigned width) = 0;
};

void attach(uint32_t base, uint32_t size, BusDevice* device);

// A read or write by address as the bus serves it, in no time: the device's access,
// recorded when recording is on. An address that no device serves raises a fault; a read
// of it gives 0. Both engines reach the models through these.
uint32_t access_read(uint32_t address, unsigned width);
void access_write(uint32_t address, uint32_t value, unsigned width);

struct BusAccess {
    uint64_t cycle;
    uint32_t address;
    uint32_t value;
    uint8_t width;
    bool write;
    bool operator==(const BusAccess&) const = default;
};

// Every access from here on is appended to `log`; nullptr stops recording.
void record_bus(std::vector<BusAccess>* log);

}  // namespace sim
