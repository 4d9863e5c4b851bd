#include "record_store.h"

#include <stddef.h>
#include <string.h>

#include "flash_port.h"

namespace {

// ---------------------------------------------------------------- layout in flash

// Each kind of unit starts with its own word, so a unit read in the wrong place is no unit.
constexpr uint32_t kHeaderMagic = 0x48535643u;  // "CVSH"
constexpr uint32_t kRecordMagic = 0x52535643u;  // "CVSR"
constexpr uint32_t kSealMagic = 0x53535643u;    // "CVSS"

// A header's `copied` when the sector received no compaction.
constexpr uint32_t kNoGeneration = 0xFFFFFFFFu;

// Unit 0 of a sector in use. `generation` grows by one with every sector the store
// prepares, so the newest sector is the one with the highest; `firstSequence` is the
// number the next record took when it was prepared (the record that held the highest may
// have been dropped since); `copied` is the generation whose live records a compaction
// copied into it.
struct HeaderUnit {
    uint32_t magic;
    uint32_t generation;
    uint32_t firstSequence;
    uint32_t copied;
    uint32_t crc;
};

struct RecordUnit {
    uint32_t magic;
    Record record;
    uint32_t crc;
};

// The last unit of a compaction's sector, written once every live record of generation
// `copied` is in it: from then on that older sector holds nothing the store needs.
struct SealUnit {
    uint32_t magic;  // cppcheck-suppress unusedStructMember ; read by whole()
    uint32_t copied;
    uint32_t crc;  // cppcheck-suppress unusedStructMember ; read by whole()
};

static_assert(sizeof(Record) == 8u + RECORD_PAYLOAD_MAX);
static_assert(sizeof(RecordUnit) == 40u);
static_assert(sizeof(HeaderUnit) <= FLASH_UNIT_BYTES && sizeof(RecordUnit) <= FLASH_UNIT_BYTES);

// CRC-32 (the reflected 0xEDB88320 polynomial), four bits a step.
constexpr uint32_t crcNibble(uint32_t value)
{
    for (int bit = 0; bit < 4; ++bit)
        value = (value & 1u) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
    return value;
}

constexpr uint32_t kCrcNibbles[16] = {
    crcNibble(0), crcNibble(1), crcNibble(2),  crcNibble(3),  crcNibble(4),  crcNibble(5),
    crcNibble(6), crcNibble(7), crcNibble(8),  crcNibble(9),  crcNibble(10), crcNibble(11),
    crcNibble(12), crcNibble(13), crcNibble(14), crcNibble(15),
};

// The check value of a unit: the CRC of every byte before its `crc` word.
template <typename Unit>
uint32_t checkOf(const Unit& unit)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&unit);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < offsetof(Unit, crc); ++i) {
        crc ^= bytes[i];
        crc = (crc >> 4) ^ kCrcNibbles[crc & 0xFu];
        crc = (crc >> 4) ^ kCrcNibbles[crc & 0xFu];
    }
    return ~crc;
}

template <typename Unit>
bool whole(const Unit& unit, uint32_t magic)
{
    return unit.magic == magic && unit.crc == checkOf(unit);
}

// ---------------------------------------------------------------- state

constexpr uint32_t kMaxSectors = 8u;
constexpr uint32_t kMaxUnitsPerSector = 0x8000u / FLASH_UNIT_BYTES;

// Where a sector stands in this run. A free sector is erased before it is used: it may
// hold anything, a programme a cut made invisible included.
enum SectorState : uint8_t { kFree, kInUse };

struct Sector {
    uint32_t generation;
    uint16_t next;     // the first unit this run may programme; the seal's unit when none
    uint16_t records;  // records in it
    SectorState state;
};

Sector sectors[kMaxSectors];
uint32_t sectorCount = 0;
uint32_t sealUnit = 0;  // the last unit of a sector; records lie in units 1 .. sealUnit - 1
uint32_t nextSequence = 0;
uint32_t nextGeneration = 0;
uint32_t recordCount = 0;
RecordLiveFn liveTest = nullptr;
void* liveContext = nullptr;

// The unit being programmed; IAP copies from word-aligned RAM.
uint32_t unitWords[FLASH_UNIT_BYTES / 4u];

// ---------------------------------------------------------------- reading flash

template <typename Unit>
const Unit& unitAt(uint32_t sector, uint32_t unit)
{
    return *reinterpret_cast<const Unit*>(flashPortUnit(sector, unit));
}

// The record in a unit, or nullptr for a unit that holds none whole.
const Record* recordAt(uint32_t sector, uint32_t unit)
{
    const RecordUnit& held = unitAt<RecordUnit>(sector, unit);
    if (!whole(held, kRecordMagic) || held.record.length > RECORD_PAYLOAD_MAX)
        return nullptr;
    return &held.record;
}

bool blank(const uint8_t* bytes, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        if (bytes[i] != 0xFFu)
            return false;
    return true;
}

bool sealedFor(uint32_t sector, uint32_t generation)
{
    const SealUnit& seal = unitAt<SealUnit>(sector, sealUnit);
    return whole(seal, kSealMagic) && seal.copied == generation;
}

// ---------------------------------------------------------------- the sectors in use

int headSector()
{
    int head = -1;
    for (uint32_t s = 0; s < sectorCount; ++s)
        if (sectors[s].state == kInUse && (head < 0 || sectors[s].generation > sectors[head].generation))
            head = static_cast<int>(s);
    return head;
}

int oldestSector()
{
    int oldest = -1;
    for (uint32_t s = 0; s < sectorCount; ++s)
        if (sectors[s].state == kInUse && (oldest < 0 || sectors[s].generation < sectors[oldest].generation))
            oldest = static_cast<int>(s);
    return oldest;
}

uint32_t sectorsIn(SectorState state)
{
    uint32_t count = 0;
    for (uint32_t s = 0; s < sectorCount; ++s)
        if (sectors[s].state == state)
            ++count;
    return count;
}

// The free sector after `after` (the head), in turn, so that wear spreads over all.
int freeSectorAfter(int after)
{
    for (uint32_t step = 1; step <= sectorCount; ++step) {
        const uint32_t s = (static_cast<uint32_t>(after) + step) % sectorCount;
        if (sectors[s].state == kFree)
            return static_cast<int>(s);
    }
    return -1;
}

// Whether some unit of the sectors in use holds no live record, so that compacting them
// in turn makes room.
bool reclaimable()
{
    uint32_t live = 0;
    for (uint32_t s = 0; s < sectorCount; ++s) {
        if (sectors[s].state != kInUse)
            continue;
        for (uint32_t u = 1; u < sealUnit; ++u) {
            const Record* record = recordAt(s, u);
            if (record != nullptr && liveTest(record, liveContext))
                ++live;
        }
    }
    return live < sectorsIn(kInUse) * (sealUnit - 1u);
}

// ---------------------------------------------------------------- writing flash

// Programmes `unitWords` into the unit and reads it back.
bool programmed(uint32_t sector, uint32_t unit)
{
    return flashPortProgram(sector, unit, unitWords) != 0u &&
           memcmp(flashPortUnit(sector, unit), unitWords, FLASH_UNIT_BYTES) == 0;
}

template <typename Unit>
bool programmedUnit(uint32_t sector, uint32_t unit, Unit content)
{
    content.crc = checkOf(content);
    memset(unitWords, 0xFF, sizeof unitWords);
    memcpy(unitWords, &content, sizeof content);
    return programmed(sector, unit);
}

// Erases the sector and heads it for records (`copied`: the generation a compaction
// copies into it); false, the sector still free, when the flash refused.
bool prepared(uint32_t sector, uint32_t copied)
{
    const uint32_t generation = nextGeneration++;
    if (flashPortErase(sector) == 0u ||
        !programmedUnit(sector, 0u, HeaderUnit{kHeaderMagic, generation, nextSequence, copied, 0u}))
        return false;
    sectors[sector] = Sector{generation, 1u, 0u, kInUse};
    return true;
}

// Copies the live records of `from` into `into`, freshly prepared, then seals `into`:
// until the seal is whole a start-up keeps `from` and ignores `into`, after it the reverse.
bool compacted(uint32_t from, uint32_t into)
{
    if (!prepared(into, sectors[from].generation))
        return false;
    Sector& target = sectors[into];
    for (uint32_t u = 1; u < sealUnit; ++u) {
        const Record* record = recordAt(from, u);
        if (record == nullptr || !liveTest(record, liveContext))
            continue;
        memcpy(unitWords, flashPortUnit(from, u), FLASH_UNIT_BYTES);
        if (!programmed(into, target.next++)) {
            target.state = kFree;
            return false;
        }
        ++target.records;
    }
    if (!programmedUnit(into, sealUnit, SealUnit{kSealMagic, sectors[from].generation, 0u})) {
        target.state = kFree;
        return false;
    }
    recordCount = recordCount - sectors[from].records + target.records;
    sectors[from].state = kFree;
    return true;
}

// Makes the head a sector with room: a fresh one while two or more are free; else the
// oldest sector's live records go into the last free one, as many times as it takes.
uint8_t makeRoom()
{
    for (uint32_t round = 0; round < sectorCount; ++round) {
        const int head = headSector();
        const int target = freeSectorAfter(head);
        if (target < 0)
            return RECORD_STORE_FULL;
        if (head < 0 || sectorsIn(kFree) >= 2u)
            return prepared(static_cast<uint32_t>(target), kNoGeneration) ? RECORD_STORE_OK : RECORD_STORE_FLASH_FAILED;
        if (!reclaimable())
            return RECORD_STORE_FULL;
        if (!compacted(static_cast<uint32_t>(oldestSector()), static_cast<uint32_t>(target)))
            return RECORD_STORE_FLASH_FAILED;
        if (sectors[target].next < sealUnit)
            return RECORD_STORE_OK;
    }
    return RECORD_STORE_FULL;
}

// ---------------------------------------------------------------- start-up scan

// Reads the sectors' headers and seals and decides which sectors hold the store: a sector
// with a whole header, unless it is a compaction's target without its seal (the copy was
// cut short: the older sector still holds everything) or the older sector a sealed
// compaction copied (its live records are in the newer one).
void findSectorsInUse()
{
    bool headed[kMaxSectors] = {};
    for (uint32_t s = 0; s < sectorCount; ++s) {
        const HeaderUnit& header = unitAt<HeaderUnit>(s, 0u);
        headed[s] = whole(header, kHeaderMagic);
        sectors[s] = Sector{header.generation, static_cast<uint16_t>(sealUnit), 0u, headed[s] ? kInUse : kFree};
        if (headed[s] && header.generation >= nextGeneration)
            nextGeneration = header.generation + 1u;
    }
    for (uint32_t s = 0; s < sectorCount; ++s) {
        const uint32_t copied = unitAt<HeaderUnit>(s, 0u).copied;
        if (!headed[s] || copied == kNoGeneration)
            continue;
        if (!sealedFor(s, copied)) {
            sectors[s].state = kFree;
            continue;
        }
        for (uint32_t older = 0; older < sectorCount; ++older)
            if (headed[older] && sectors[older].generation == copied)
                sectors[older].state = kFree;
    }
}

// Counts the records of the sectors in use and the units a cut or damage left unreadable.
// The units after a sector's last record stay unused this run: the programme a cut
// interrupted may have changed no bit.
uint32_t countRecords()
{
    uint32_t unreadable = 0;
    for (uint32_t s = 0; s < sectorCount; ++s) {
        if (sectors[s].state != kInUse)
            continue;
        const HeaderUnit& header = unitAt<HeaderUnit>(s, 0u);
        if (header.firstSequence > nextSequence)
            nextSequence = header.firstSequence;
        for (uint32_t u = 1; u < sealUnit; ++u) {
            const Record* record = recordAt(s, u);
            if (record != nullptr) {
                ++sectors[s].records;
                if (record->sequence >= nextSequence)
                    nextSequence = record->sequence + 1u;
            } else if (!blank(flashPortUnit(s, u), FLASH_UNIT_BYTES)) {
                ++unreadable;
            }
        }
        recordCount += sectors[s].records;
    }
    return unreadable;
}

bool sectorsBlank()
{
    for (uint32_t s = 0; s < sectorCount; ++s)
        for (uint32_t u = 0; u <= sealUnit; ++u)
            if (!blank(flashPortUnit(s, u), FLASH_UNIT_BYTES))
                return false;
    return true;
}

// ---------------------------------------------------------------- reading in order

// Moves `unit` to the next unit of `sector` holding a record, from `unit` itself on.
const Record* recordFrom(uint32_t sector, uint32_t& unit)
{
    for (; unit < sealUnit; ++unit) {
        const Record* record = recordAt(sector, unit);
        if (record != nullptr)
            return record;
    }
    return nullptr;
}

}  // namespace

void recordStoreInit(RecordLiveFn isLive, void* context, RecordStoreReport* report)
{
    liveTest = isLive;
    liveContext = context;
    const uint32_t offered = flashPortSectorCount();
    const uint32_t units = flashPortSectorBytes() / FLASH_UNIT_BYTES;
    // Fewer than three sectors leave a compaction nowhere to go: the store keeps none.
    const bool usable = offered >= 3u && units >= 3u && units <= kMaxUnitsPerSector;
    sectorCount = !usable ? 0u : offered < kMaxSectors ? offered : kMaxSectors;
    sealUnit = usable ? units - 1u : 0u;
    nextSequence = 0;
    nextGeneration = 0;
    recordCount = 0;

    findSectorsInUse();
    const uint32_t unreadable = countRecords();
    report->records = recordCount;
    report->unreadable = unreadable;
    if (sectorsIn(kInUse) != 0u)
        report->start = RECORD_STORE_INTACT;
    else
        report->start = sectorsBlank() ? RECORD_STORE_EMPTY : RECORD_STORE_RESET;
}

uint8_t recordStoreAppend(uint8_t kind, const void* payload, uint8_t length, uint32_t* sequence)
{
    if (length > RECORD_PAYLOAD_MAX)
        return RECORD_STORE_TOO_LONG;
    int head = headSector();
    if (head < 0 || sectors[head].next >= sealUnit) {
        const uint8_t made = makeRoom();
        if (made != RECORD_STORE_OK)
            return made;
        head = headSector();
    }
    Sector& sector = sectors[head];
    RecordUnit unit = {kRecordMagic, Record{nextSequence, kind, length, {0u, 0u}, {}}, 0u};
    if (length != 0u)
        memcpy(unit.record.payload, payload, length);
    // The number is spent even when the programme fails: the unit may yet read whole.
    const uint32_t number = nextSequence++;
    if (!programmedUnit(static_cast<uint32_t>(head), sector.next++, unit))
        return RECORD_STORE_FLASH_FAILED;
    ++sector.records;
    ++recordCount;
    if (sequence != nullptr)
        *sequence = number;
    return RECORD_STORE_OK;
}

void recordStoreForEach(RecordVisitFn visit, void* context)
{
    // Each sector holds its records in sequence order (a compaction's copies, older than
    // any record appended after them, come first), so the sectors are merged.
    uint32_t cursor[kMaxSectors] = {};
    const Record* current[kMaxSectors] = {};
    for (uint32_t s = 0; s < sectorCount; ++s) {
        cursor[s] = 1u;
        current[s] = sectors[s].state == kInUse ? recordFrom(s, cursor[s]) : nullptr;
    }
    for (;;) {
        int next = -1;
        for (uint32_t s = 0; s < sectorCount; ++s)
            if (current[s] != nullptr && (next < 0 || current[s]->sequence < current[next]->sequence))
                next = static_cast<int>(s);
        if (next < 0)
            return;
        visit(current[next], context);
        ++cursor[next];
        current[next] = recordFrom(static_cast<uint32_t>(next), cursor[next]);
    }
}

uint32_t recordStoreCount(void) { return recordCount; }

uint32_t recordStoreNextSequence(void) { return nextSequence; }
