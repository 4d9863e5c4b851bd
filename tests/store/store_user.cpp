/*
 * Drives the record store with seeded random appends and keeps its own account of what the store
 * must hold. append() notes the record as under way, hands it to the store, and on success
 * commit() works out which records are live. start() starts the store again, compares what it
 * reads back with that account, then takes the store's contents as the new account. After a
 * PowerCut, startAfterCut() has to come before the next append, because it settles whether the
 * record under way survived.
 */
#include "store_user.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace store_user {

namespace {

constexpr uint8_t kEvent = 1;
constexpr uint8_t kNotice = 2;
constexpr uint8_t kResolution = 3;  // its payload begins with the notice's sequence number

struct Seen {
    uint32_t sequence;
    uint8_t kind;
    std::vector<uint8_t> payload;
    bool tailClear;  // the payload's unused bytes read 0
};

void collect(const Record* record, void* context)
{
    Seen seen{record->sequence, record->kind, std::vector<uint8_t>(record->payload, record->payload + record->length),
              true};
    for (uint32_t i = record->length; i < RECORD_PAYLOAD_MAX; ++i)
        seen.tailClear = seen.tailClear && record->payload[i] == 0u;
    static_cast<std::vector<Seen>*>(context)->push_back(seen);
}

uint32_t resolvedNotice(const std::vector<uint8_t>& payload)
{
    // The lowest byte comes first: {0x02, 0x01, 0, 0} gives 258. The payload must hold at least
    // four bytes. The last one is widened before its shift, which could otherwise reach the sign
    // bit of an int.
    return payload[0] | payload[1] << 8 | payload[2] << 16 | static_cast<uint32_t>(payload[3]) << 24;
}

}  // namespace

User::User(uint64_t seed, Limits limits) : random_{seed}, limits_(limits) {}

bool User::isLive(const Record* record, void* context)
{
    return static_cast<const User*>(context)->live_.count(record->sequence) != 0;
}

void User::start()
{
    const uint64_t stepsBefore = fake_flash::steps();
    RecordStoreReport report{};
    recordStoreInit(&User::isLive, this, &report);
    EXPECT_EQ(fake_flash::steps(), stepsBefore) << "the start-up wrote to flash";

    std::vector<Seen> seen;
    recordStoreForEach(collect, &seen);
    std::map<uint32_t, Written> held;
    bool underwayHeld = false;
    for (size_t i = 0; i < seen.size(); ++i) {
        const Seen& record = seen[i];
        if (i > 0) {
            EXPECT_LT(seen[i - 1].sequence, record.sequence) << "records out of order, or twice";
        }
        EXPECT_TRUE(record.tailClear) << "record " << record.sequence;
        // Still set only when a PowerCut left append() before it could clear it. That record may
        // be there or not, but if it is there it must be whole.
        const bool underway = underway_ && underway_->first == record.sequence;
        const auto appended = known_.find(record.sequence);
        if (!underway && appended == known_.end()) {
            ADD_FAILURE() << "record " << record.sequence << " was never appended";
            continue;
        }
        const Written& expected = underway ? underway_->second : appended->second;
        EXPECT_EQ(record.kind, expected.kind) << "record " << record.sequence;
        EXPECT_EQ(record.payload, expected.payload) << "record " << record.sequence;
        underwayHeld = underwayHeld || underway;
        held[record.sequence] = expected;
    }
    // Only live records must be present; a dead one may have been dropped or may still be held.
    for (const uint32_t sequence : live_)
        EXPECT_EQ(held.count(sequence), 1u) << "live record " << sequence << " lost";
    EXPECT_EQ(recordStoreCount(), seen.size());
    EXPECT_EQ(report.records, seen.size());
    if (failedAppends == 0u) {
        // With 7 under way at a cut, the next number is 8 if record 7 is held and 7 if it is not.
        EXPECT_EQ(recordStoreNextSequence(), nextSequence_ + (underwayHeld ? 1u : 0u))
            << "a gap in the sequence numbers, or one used twice";
    } else {  // a failed append's number may be spent or taken again
        EXPECT_TRUE(recordStoreNextSequence() >= completedNext_ && recordStoreNextSequence() <= nextSequence_)
            << recordStoreNextSequence();
    }
    if (!live_.empty() || !held.empty()) {
        EXPECT_EQ(report.start, RECORD_STORE_INTACT);
    }
    // Allows one unreadable unit for each cut or failed append so far.
    EXPECT_LE(report.unreadable, cuts + failedAppends);

    // Records the store has dropped leave the account here, so one that came back at a later start
    // would count as never appended.
    known_ = held;
    // Committed only after the live records were checked, since it may retire an older one that
    // this start-up still had to keep.
    if (underwayHeld)
        commit(underway_->first, underway_->second);
    underway_.reset();
    nextSequence_ = recordStoreNextSequence();
    completedNext_ = nextSequence_;
}

void User::startAfterCut()
{
    // Counted first, so that the limit on unreadable units in start() includes this cut.
    ++cuts;
    start();
}

void User::append()
{
    Written written{kEvent, {}};
    // At the limit a resolution is forced, so with a limit above 0 the open notices never exceed
    // it. Below it, three draws in ten resolve one, and the rest split evenly between events and
    // notices.
    if (!notices_.empty() && (random_.below(10) < 3 || notices_.size() >= limits_.notices)) {
        const uint32_t notice = notices_[random_.below(static_cast<uint32_t>(notices_.size()))];
        written = {kResolution, {static_cast<uint8_t>(notice), static_cast<uint8_t>(notice >> 8),
                                 static_cast<uint8_t>(notice >> 16), static_cast<uint8_t>(notice >> 24)}};
    } else if (random_.below(2) == 0) {
        written.kind = kNotice;
    }
    // The bound is one past the room left, so a payload can be exactly RECORD_PAYLOAD_MAX long, or
    // empty unless it is a resolution.
    const uint32_t extra = random_.below(RECORD_PAYLOAD_MAX + 1 - static_cast<uint32_t>(written.payload.size()));
    for (uint32_t i = 0; i < extra; ++i)
        written.payload.push_back(static_cast<uint8_t>(random_.next()));

    // Set before the call, because a PowerCut thrown inside it skips the reset below and leaves
    // the record for start() to judge.
    underway_.emplace(nextSequence_, written);
    uint32_t sequence = 0xFFFFFFFFu;
    const uint8_t status = recordStoreAppend(written.kind, written.payload.data(),
                                             static_cast<uint8_t>(written.payload.size()), &sequence);
    underway_.reset();
    if (status == RECORD_STORE_FLASH_FAILED && flashFailuresAllowed) {
        // Never completed: its number may have been spent.
        ++failedAppends;
        const uint32_t next = recordStoreNextSequence();
        EXPECT_TRUE(next == nextSequence_ || next == nextSequence_ + 1u) << next;
        // completedNext_ stays behind, so the next start() accepts any number from there up to
        // this one.
        nextSequence_ = next;
        return;
    }
    ASSERT_EQ(status, RECORD_STORE_OK) << "append of record " << nextSequence_;
    EXPECT_EQ(sequence, nextSequence_);
    commit(sequence, written);
    nextSequence_ = sequence + 1u;
    completedNext_ = nextSequence_;
}

void User::appendMany(uint32_t count)
{
    // A failed ASSERT leaves append() alone, so the loop has to look for it and stop.
    for (uint32_t i = 0; i < count && !::testing::Test::HasFatalFailure(); ++i)
        append();
}

void User::commit(uint32_t sequence, const Written& written)
{
    known_[sequence] = written;
    live_.insert(sequence);
    const auto keepNewest = [this](std::deque<uint32_t>& kept, uint32_t limit) {
        while (kept.size() > limit) {
            // Only live_ forgets the number. known_ keeps the record, as the store may still
            // return it. With a limit of 3, events 1, 4 and 6 followed by 9 make 1 dead.
            live_.erase(kept.front());
            kept.pop_front();
        }
    };
    if (written.kind == kEvent) {
        events_.push_back(sequence);
        keepNewest(events_, limits_.events);
    } else if (written.kind == kNotice) {
        notices_.push_back(sequence);
    } else {
        const uint32_t notice = resolvedNotice(written.payload);
        // A notice has no age limit: it stays live until its resolution is committed.
        live_.erase(notice);
        notices_.erase(std::remove(notices_.begin(), notices_.end(), notice), notices_.end());
        resolved_.push_back(sequence);
        keepNewest(resolved_, limits_.resolved);
    }
}

}  // namespace store_user
