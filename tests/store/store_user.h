// A user of the record store for the tests, shaped like the panel's: an event log that
// keeps its newest events, and an outbox whose notices stay until a later record resolves
// them. It appends seeded records, says which are live, and after every start-up checks
// what the store gives back against what it was told:
//   - records in sequence order, each one exactly as appended (or the one whose append a
//     cut interrupted, whole), none twice, none unknown;
//   - every record whose append returned and that is still live;
//   - the next sequence number one above the last record appended, or the interrupted
//     one's own when it is not there: no gap but records never completed;
//   - the start-up wrote nothing, found the store, and a cut left at most one unit unreadable.
#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "fake_flash.h"
#include "record_store.h"

namespace store_user {

// How many records of each sort stay live.
struct Limits {
    uint32_t events;    // the newest events
    uint32_t notices;   // notices waiting at most
    uint32_t resolved;  // the newest resolutions
};

class User {
public:
    User(uint64_t seed, Limits limits);

    // A start-up of the store on the flash as it is, checked as above (gtest failures).
    void start();
    // The next record of the workload; throws fake_flash::PowerCut when the cut comes.
    // A failure of the flash may fail it, if `flashFailuresAllowed`.
    void append();
    void appendMany(uint32_t count);

    // A start-up after a cut: the interrupted append counts as never returned.
    void startAfterCut();

    bool flashFailuresAllowed = false;
    uint32_t cuts = 0;
    uint32_t failedAppends = 0;

private:
    struct Written {
        uint8_t kind;
        std::vector<uint8_t> payload;
    };

    static bool isLive(const Record* record, void* context);
    void commit(uint32_t sequence, const Written& written);

    fake_flash::Random random_;
    Limits limits_;
    std::map<uint32_t, Written> known_;  // what the store may hold
    std::set<uint32_t> live_;            // what it must hold
    std::deque<uint32_t> events_;
    std::vector<uint32_t> notices_;
    std::deque<uint32_t> resolved_;
    std::optional<std::pair<uint32_t, Written>> underway_;  // the append not yet returned
    uint32_t nextSequence_ = 0;   // the store's next number, as it said
    uint32_t completedNext_ = 0;  // one above the last record appended
};

}  // namespace store_user
