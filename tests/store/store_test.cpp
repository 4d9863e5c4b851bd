// The record store on the flash model: what a start-up reads back, what it makes of a store
// it cannot read, a store whose every record is live, compaction, wear, flash refusals, and
// the start-up after cuts that changed no bit.
#include <gtest/gtest.h>

#include <string.h>

#include <optional>
#include <vector>

#include "fake_flash.h"
#include "record_store.h"
#include "store_user.h"

namespace {

using fake_flash::Geometry;

// The board's store: eight sectors of 32 KiB.
constexpr Geometry kBoard = {8, 0x8000};
// Three sectors of two records: full after six.
constexpr Geometry kTiny = {3, 1024};

struct Copy {
    uint32_t sequence;
    uint8_t kind;
    std::vector<uint8_t> payload;
};

std::vector<Copy> records()
{
    std::vector<Copy> out;
    recordStoreForEach(
        [](const Record* record, void* context) {
            static_cast<std::vector<Copy>*>(context)->push_back(
                {record->sequence, record->kind,
                 std::vector<uint8_t>(record->payload, record->payload + record->length)});
        },
        &out);
    return out;
}

std::vector<uint32_t> sequences()
{
    std::vector<uint32_t> out;
    for (const Copy& copy : records())
        out.push_back(copy.sequence);
    return out;
}

bool allLive(const Record*, void*) { return true; }

RecordStoreReport start(RecordLiveFn isLive = allLive, void* context = nullptr)
{
    RecordStoreReport report{};
    recordStoreInit(isLive, context, &report);
    return report;
}

uint8_t append(uint8_t kind, uint32_t value)
{
    return recordStoreAppend(kind, &value, sizeof value, nullptr);
}

TEST(RecordStore, RecordsComeBackInOrderAfterAStartUp)
{
    const std::vector<std::vector<uint8_t>> payloads = {
        {},
        {0x00},
        {0xFF, 0xFF, 0xFF},
        std::vector<uint8_t>(RECORD_PAYLOAD_MAX, 0xA5),
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24},
    };
    fake_flash::reset(kBoard);
    EXPECT_EQ(start().start, RECORD_STORE_EMPTY);
    for (size_t i = 0; i < payloads.size(); ++i) {
        uint32_t sequence = 99;
        ASSERT_EQ(recordStoreAppend(static_cast<uint8_t>(10 + i), payloads[i].data(),
                                    static_cast<uint8_t>(payloads[i].size()), &sequence),
                  RECORD_STORE_OK);
        EXPECT_EQ(sequence, i);
    }

    const RecordStoreReport report = start();
    EXPECT_EQ(report.start, RECORD_STORE_INTACT);
    EXPECT_EQ(report.records, payloads.size());
    EXPECT_EQ(report.unreadable, 0u);
    const std::vector<Copy> kept = records();
    ASSERT_EQ(kept.size(), payloads.size());
    for (size_t i = 0; i < payloads.size(); ++i) {
        EXPECT_EQ(kept[i].sequence, i);
        EXPECT_EQ(kept[i].kind, 10 + i);
        EXPECT_EQ(kept[i].payload, payloads[i]);
    }
    EXPECT_EQ(recordStoreNextSequence(), payloads.size());
}

TEST(RecordStore, APayloadOverItsLimitIsRefusedUnwritten)
{
    fake_flash::reset(kBoard);
    start();
    const uint8_t payload[RECORD_PAYLOAD_MAX + 1] = {};
    EXPECT_EQ(recordStoreAppend(1, payload, sizeof payload, nullptr), RECORD_STORE_TOO_LONG);
    EXPECT_EQ(fake_flash::steps(), 0u);
    EXPECT_EQ(recordStoreCount(), 0u);
}

// What a start-up makes of sectors it did not write: blank ones are a store never used;
// anything else without a store in it is reported and the store starts afresh, and works.
TEST(RecordStore, SectorsWithoutAStoreAreReportedAndStartedAfresh)
{
    struct Case {
        const char* name;
        uint8_t (*byte)(fake_flash::Random&, size_t);
        uint8_t start;
    };
    const Case cases[] = {
        {"blank", [](fake_flash::Random&, size_t) -> uint8_t { return 0xFF; }, RECORD_STORE_EMPTY},
        {"random bytes", [](fake_flash::Random& r, size_t) { return static_cast<uint8_t>(r.next()); },
         RECORD_STORE_RESET},
        {"every bit programmed", [](fake_flash::Random&, size_t) -> uint8_t { return 0x00; }, RECORD_STORE_RESET},
        {"a word pattern", [](fake_flash::Random&, size_t i) { return static_cast<uint8_t>(i % 4 == 0 ? 0 : 0x5A); },
         RECORD_STORE_RESET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_flash::reset(kBoard);
        fake_flash::Random random{7};
        std::vector<uint8_t> contents(fake_flash::bytes().size());
        for (size_t i = 0; i < contents.size(); ++i)
            contents[i] = c.byte(random, i);
        fake_flash::load(contents);

        const RecordStoreReport report = start();
        EXPECT_EQ(report.start, c.start);
        EXPECT_EQ(report.records, 0u);
        EXPECT_TRUE(records().empty());
        for (uint32_t i = 0; i < 300; ++i)
            ASSERT_EQ(append(1, i), RECORD_STORE_OK) << i;

        EXPECT_EQ(start().start, RECORD_STORE_INTACT);
        EXPECT_EQ(records().size(), 300u);
        EXPECT_TRUE(fake_flash::violations().empty()) << fake_flash::violations().front();
    }
}

// A store whose units all hold live records refuses the next record without touching the
// flash, and takes it once one record is dead, dropping that one.
TEST(RecordStore, AFullStoreRefusesUntilARecordIsDead)
{
    fake_flash::reset(kTiny);
    uint32_t dead = 0xFFFFFFFFu;
    const RecordLiveFn notDead = [](const Record* record, void* context) {
        return record->sequence != *static_cast<uint32_t*>(context);
    };
    start(notDead, &dead);
    uint32_t appended = 0;
    while (append(1, appended) == RECORD_STORE_OK)
        ++appended;
    EXPECT_EQ(appended, (kTiny.sectors - 1) * 2);
    const uint64_t steps = fake_flash::steps();
    EXPECT_EQ(append(1, 99), RECORD_STORE_FULL);
    EXPECT_EQ(fake_flash::steps(), steps) << "a full store wrote";
    EXPECT_EQ(sequences(), (std::vector<uint32_t>{0, 1, 2, 3}));

    dead = 2;
    EXPECT_EQ(append(1, 4), RECORD_STORE_OK);
    start(notDead, &dead);
    EXPECT_EQ(sequences(), (std::vector<uint32_t>{0, 1, 3, 4}));
    EXPECT_TRUE(fake_flash::violations().empty());
}

// Compaction keeps every live record and drops dead ones, the oldest first.
TEST(RecordStore, CompactionKeepsLiveRecordsAndDropsTheOldestDeadOnes)
{
    fake_flash::reset({4, 2048});
    const RecordLiveFn kindOneLives = [](const Record* record, void*) { return record->kind == 1; };
    start(kindOneLives);
    std::vector<uint32_t> everyLive, everyDead;
    for (uint32_t i = 0; i < 48; ++i) {
        const uint8_t kind = i % 4 == 0 ? 1 : 2;
        ASSERT_EQ(append(kind, i), RECORD_STORE_OK);
        (kind == 1 ? everyLive : everyDead).push_back(i);
    }

    start(kindOneLives);
    std::vector<uint32_t> liveKept, deadKept;
    for (const Copy& copy : records()) {
        uint32_t value = 0;
        memcpy(&value, copy.payload.data(), sizeof value);
        EXPECT_EQ(value, copy.sequence);
        (copy.kind == 1 ? liveKept : deadKept).push_back(copy.sequence);
    }
    EXPECT_EQ(liveKept, everyLive);
    ASSERT_LT(deadKept.size(), everyDead.size()) << "no dead record dropped";
    // The dead records kept are the newest ones.
    EXPECT_EQ(deadKept, std::vector<uint32_t>(everyDead.end() - static_cast<long>(deadKept.size()), everyDead.end()));
}

// Wear on the board's sectors: 1 000 events of which the newest 500 are kept take one
// erase per 126 events, each sector erased once, and no copy.
TEST(RecordStore, AThousandEventsEraseEachSectorOnce)
{
    fake_flash::reset(kBoard);
    uint32_t next = 0;
    const RecordLiveFn newest500 = [](const Record* record, void* context) {
        return record->sequence + 500u >= *static_cast<uint32_t*>(context);
    };
    start(newest500, &next);
    for (; next < 1000; ++next)
        ASSERT_EQ(append(1, next), RECORD_STORE_OK);
    for (uint32_t s = 0; s < kBoard.sectors; ++s)
        EXPECT_EQ(fake_flash::erases(s), 1u) << "sector " << s;

    start(newest500, &next);
    const std::vector<uint32_t> kept = sequences();
    ASSERT_EQ(kept.size(), 1000u - 126u) << "the oldest sector's records were dropped, the rest kept";
    EXPECT_EQ(kept.front(), 126u);
    EXPECT_EQ(kept.back(), 999u);
}

// Every start-up follows a cut that may have left the unit under way reading blank, though
// programmed: the store never programmes it, however many such cuts come in a row.
TEST(RecordStore, CutsThatChangeNoBitNeverHaveAUnitProgrammedTwice)
{
    fake_flash::reset({4, 2048});
    store_user::User user(5, {3, 3, 2});
    user.start();
    user.appendMany(10);
    for (int cut = 0; cut < 12; ++cut) {
        fake_flash::cutAt(fake_flash::steps() + static_cast<uint64_t>(cut % 3), 0.0, 1);
        try {
            user.appendMany(5);
            ADD_FAILURE() << "no cut";
        } catch (const fake_flash::PowerCut&) {
        }
        user.startAfterCut();
        user.append();
    }
    user.start();
    EXPECT_TRUE(fake_flash::violations().empty()) << fake_flash::violations().front();
}

// The flash failing any one step of a run (an erase, a header, a record, a compaction's copy
// or seal), by refusing it or by taking a programme it does not keep whole, fails the append
// under way and no other, and loses no record.
TEST(RecordStore, AFlashFailureFailsOneAppendAndLosesNothing)
{
    const Geometry geometry = {4, 2048};
    const store_user::Limits limits = {3, 3, 2};
    fake_flash::reset(geometry);
    store_user::User baseline(3, limits);
    baseline.start();
    baseline.appendMany(50);
    const uint64_t steps = fake_flash::steps();

    for (const fake_flash::Failure failure : {fake_flash::Failure::kRefused, fake_flash::Failure::kWorn})
        for (uint64_t failed = 0; failed < steps && !HasFailure(); ++failed) {
            SCOPED_TRACE((failure == fake_flash::Failure::kWorn ? "worn at step " : "refused step ") +
                         std::to_string(failed));
            fake_flash::reset(geometry);
            fake_flash::failAt(failed, failure);
            store_user::User user(3, limits);
            user.flashFailuresAllowed = true;
            user.start();
            user.appendMany(50);
            EXPECT_EQ(user.failedAppends, 1u);
            user.start();
            user.appendMany(10);
            user.start();
            EXPECT_TRUE(fake_flash::violations().empty()) << fake_flash::violations().front();
        }
}

// When a compaction drops the record that held the highest number, the next record still
// takes a new number after a start-up: numbers are never given twice.
TEST(RecordStore, ANumberIsNotGivenAgainAfterItsRecordWasDropped)
{
    // Three sectors of two records: the fifth append compacts both full sectors, and the
    // fourth record, dead, goes.
    const RecordLiveFn notThree = [](const Record* record, void*) { return record->sequence != 3; };
    const auto run = [&](std::optional<uint64_t> cut) {
        fake_flash::reset(kTiny);
        start(notThree);
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(append(1, i), RECORD_STORE_OK);
        if (cut)
            fake_flash::cutAt(*cut, 0.0, 1);
        EXPECT_EQ(append(1, 4), RECORD_STORE_OK);
    };
    run(std::nullopt);
    const uint64_t recordStep = fake_flash::steps() - 1;
    EXPECT_THROW(run(recordStep), fake_flash::PowerCut);

    start(notThree);
    EXPECT_EQ(sequences(), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(recordStoreNextSequence(), 4u);
}

}  // namespace
