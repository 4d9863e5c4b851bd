// The LPC1768's 512 KiB of on-chip flash, and the boot ROM's IAP commands (50-58) that
// prepare, erase, programme, blank-check and compare it and read the part's identity.
//
// Sectors 0-15 are 4 KiB, 16-29 32 KiB. Erased flash reads 0xFF; programming only clears
// bits, in units of 256 bytes, each programmed once between erases (a second programme is a
// fault of the run). An erase takes 100 ms a sector, a programme 1 ms per 256 bytes, on the
// board's clock; meanwhile flash cannot be read: the engines fault on any fetch or read of
// it, and on an exception whose vector table lies in it. A reset or a power cut during an
// erase or a programme leaves it torn: of the sector or unit under way, a part of the bits
// (drawn from the time of the cut, the larger the later) has changed. The engines reach the
// commands through the ROM's entry point, each in its way (emulated: a hook at 0x1FFF1FF1;
// native: the firmware's platform/iap module); both see the same flash.
#pragma once

#include <stdint.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace sim::flash {

constexpr uint32_t kSize = 512 * 1024;
constexpr int kSectors = 30;
constexpr uint32_t kUnit = 256;  // what one programme writes at least, and once between erases
constexpr uint32_t kIapEntry = 0x1FFF1FF1u;

constexpr uint32_t sector_base(int sector)
{
    return sector < 16 ? static_cast<uint32_t>(sector) * 0x1000u : 0x10000u + static_cast<uint32_t>(sector - 16) * 0x8000u;
}
constexpr uint32_t sector_size(int sector) { return sector < 16 ? 0x1000u : 0x8000u; }
constexpr int sector_of(uint32_t address)
{
    return address < 0x10000u ? static_cast<int>(address / 0x1000u) : 16 + static_cast<int>((address - 0x10000u) / 0x8000u);
}

// The IAP status codes.
enum Status : uint32_t {
    kCmdSuccess = 0,
    kInvalidCommand = 1,
    kSrcAddrError = 2,
    kDstAddrError = 3,
    kSrcAddrNotMapped = 4,
    kDstAddrNotMapped = 5,
    kCountError = 6,
    kInvalidSector = 7,
    kSectorNotBlank = 8,
    kSectorNotPrepared = 9,
    kCompareError = 10,
    kBusy = 11,
};

constexpr uint32_t kPartId = 0x26013F37u;  // LPC1768

// The flash's bytes, for the emulated engine to map (kSize of them).
uint8_t* bytes();
// Writes `data` at `address` as a flash programmer does before the run (the image): the
// units it covers count as programmed.
void program_image(uint32_t address, const uint8_t* data, size_t size);
// The whole flash as a file holds it (kSize bytes): every unit that is not blank counts as
// programmed.
void restore(const std::vector<uint8_t>& contents);
// Where `contents` (kSize bytes) differs from what the image put in flash, in a unit it wrote
// or in the first unit (the vector table: blank when the run puts no image in flash); empty
// when it holds this run's image.
std::optional<uint32_t> differs_from_image(const std::vector<uint8_t>& contents);
// The end of a run: an erase or a programme still under way stops there, torn, as at a cut.
void stop();

// Told of every change of the flash's bytes ([begin, end)) and of its readability.
struct Observer {
    void (*changed)(uint32_t begin, uint32_t end);
    void (*readable)(bool readable);
};
void observe(const Observer& observer);

// Whether an erase or a programme is under way (flash unreadable), and until when.
bool busy();
uint64_t busy_until();
// The fault of entering `exception` now: its vector cannot be read while flash is busy and
// the vector table lies in it. Empty when the entry may go on.
std::string entry_fault(int exception);

// RAM as the caller of an IAP command sees it: false where no RAM is mapped.
class Ram {
public:
    virtual ~Ram() = default;
    virtual bool read(uint32_t address, uint8_t* out, uint32_t size) = 0;
};

// One IAP call as the boot ROM serves it: fills `result` (status first) and starts the
// erase or programme it asks for. Returns how long the ROM stays in the call.
uint64_t call(const uint32_t command[5], uint32_t result[5], Ram& ram);

// Erases of each sector since power-up, and their report: one line per sector erased.
std::array<uint32_t, kSectors> erase_counts();
std::string erase_report();

// An erase or a programme as it starts, numbered from 1 in the order they start since the
// board was made, across its resets and power cuts: the same run numbers them alike.
struct OperationStart {
    uint64_t number;
    bool erase;
    uint32_t address;  // the first byte it changes
    uint64_t start;    // on the board's clock
    uint64_t end;
};
// Told of each operation as it starts (a refused command starts none).
void watch_operations(void (*watch)(const OperationStart& operation));
// The operations started so far, and their report: how many, erases and programmes.
uint64_t operations();
std::string operation_report();

void install();

}  // namespace sim::flash
