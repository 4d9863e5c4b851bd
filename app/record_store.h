// Record store: small typed records kept in flash so that none is lost across a hang, a
// reset or a power cut, for the outbox's events and the event log.
//
// Records are appended, each with a sequence number one above the last one's, and read back
// in sequence order. An append is in flash when it returns. A power cut at any instant
// leaves every record whose append had returned readable; the record being appended is
// there whole or not at all. When the sectors fill, compaction keeps the records the
// caller calls live (its `RecordLiveFn`) and drops the others; it writes the copies before
// the old sector can go.
//
// In flash (the sectors of flash_port.h, used in turn): each sector's first unit is its
// header (its generation, the sequence number at its start, and, for a sector that received
// a compaction, the generation it copied); its last unit is the seal a compaction writes
// once every live record is copied; every unit between holds one record. A unit is
// programmed once between erases, so a record costs one 256-byte unit and one programme
// (about 1 ms); a 32 KiB sector holds 126 records and takes one erase (about 100 ms) per
// 126 appends. After a start-up the store programmes only sectors it has erased since: a
// cut during a programme may leave a unit that reads blank but was programmed.
//
// Sequence numbers are 32 bits and never wrap in the flash's life: 10 000 erases of each of
// eight sectors take some 10 million records.
//
// One task uses the store; its calls do not nest (a visitor or the live test does not call
// back into it). It allocates nothing; its state is static (380 bytes on the board).
#pragma once

#include <stdint.h>

// Bytes a record's payload may hold.
#define RECORD_PAYLOAD_MAX 24u

// A record as the store keeps it. `length` bytes of `payload` are the caller's; the rest
// read 0.
struct Record {
    uint32_t sequence;
    uint8_t kind;
    uint8_t length;
    uint8_t reserved[2];
    uint8_t payload[RECORD_PAYLOAD_MAX];
};

// What the start-up scan found.
#define RECORD_STORE_INTACT 0  // a store, maybe with units a cut left unreadable
#define RECORD_STORE_EMPTY 1   // blank sectors: a store never used
#define RECORD_STORE_RESET 2   // no store in what the sectors held: started afresh, empty

struct RecordStoreReport {
    uint8_t start;        // RECORD_STORE_INTACT, _EMPTY or _RESET
    uint32_t records;     // records found
    uint32_t unreadable;  // units of the store's sectors holding neither a record nor blank
};

// Results of an append.
#define RECORD_STORE_OK 0
#define RECORD_STORE_FULL 1         // every unit holds a live record; nothing was written
#define RECORD_STORE_FLASH_FAILED 2  // the flash refused a write or did not read it back
#define RECORD_STORE_TOO_LONG 3      // more than RECORD_PAYLOAD_MAX bytes

// Whether compaction must keep `record`. A record once called dead must stay dead.
typedef bool (*RecordLiveFn)(const Record* record, void* context);
typedef void (*RecordVisitFn)(const Record* record, void* context);

// Scans the sectors and rebuilds the store's state from them; writes nothing. `isLive`
// (with `context`) is kept for the compactions to come. Needs three sectors or more.
void recordStoreInit(RecordLiveFn isLive, void* context, RecordStoreReport* report);

// Appends a record of `kind` with `length` bytes of `payload`; on RECORD_STORE_OK it is in
// flash and `*sequence` (when given) holds its number. An append that fills a sector takes
// a sector erase (100 ms) and, when the sectors have filled, the copies of a compaction.
uint8_t recordStoreAppend(uint8_t kind, const void* payload, uint8_t length, uint32_t* sequence);

// Calls `visit` for every record, in sequence order. The record lies in flash.
void recordStoreForEach(RecordVisitFn visit, void* context);

// Records kept, and the number the next append takes.
uint32_t recordStoreCount(void);
uint32_t recordStoreNextSequence(void);
