// Power cuts against the record store. The campaign replays a seeded run of appends and
// compactions once per flash step of it (each erase and each programme), cutting the power
// as that step begins with none, all, or a seeded part of its bits changed, then starts
// the store again, checks it (store_user.h says what), goes on appending and checks once
// more. The sweep does the same at seeded steps with a second cut while the store resumes;
// STORE_CUT_SWEEP=<runs> makes it longer than the suite's default.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include "fake_flash.h"
#include "store_user.h"

namespace {

using fake_flash::Geometry;
using store_user::Limits;
using store_user::User;

struct Shape {
    const char* name;
    Geometry geometry;
    Limits limits;
    uint32_t appends;
};

// Small sectors, so that a run goes round the sectors and compacts many times.
const Shape kShapes[] = {
    {"four sectors of six records", {4, 2048}, {3, 3, 2}, 80},
    {"three sectors, the fewest the store takes", {3, 4096}, {4, 3, 2}, 80},
    {"eight sectors of two records", {8, 1024}, {2, 2, 1}, 80},
};

constexpr uint32_t kAppendsAfterCut = 25;

// The bits a cut step changed: none (a programme that reads blank yet counts), all (done,
// not acknowledged), a few (an erase that leaves most units whole), or a seeded part.
double doneFraction(int kind, fake_flash::Random& random)
{
    switch (kind) {
    case 0:
        return 0.0;
    case 1:
        return 1.0;
    case 2:
        return 0.001;
    default: {
        const double u = random.unit();
        return u * u * u;
    }
    }
}

uint64_t stepsOfRun(const Shape& shape, uint64_t seed)
{
    fake_flash::reset(shape.geometry);
    User user(seed, shape.limits);
    user.start();
    user.appendMany(shape.appends);
    return fake_flash::steps();
}

// A run cut at `step`; after the start-up it goes on and, with `secondCut`, is cut again
// that many steps later. Returns the cuts that came.
uint32_t cutRun(const Shape& shape, uint64_t seed, uint64_t step, double done, std::optional<uint64_t> secondCut,
                fake_flash::Random& random)
{
    fake_flash::reset(shape.geometry);
    User user(seed, shape.limits);
    user.start();
    fake_flash::cutAt(step, done, random.next());
    try {
        user.appendMany(shape.appends);
        ADD_FAILURE() << "the cut at step " << step << " never came";
        return 0;
    } catch (const fake_flash::PowerCut&) {
    }
    user.startAfterCut();
    if (secondCut) {
        fake_flash::cutAt(fake_flash::steps() + *secondCut, doneFraction(random.below(4), random), random.next());
        try {
            user.appendMany(kAppendsAfterCut);
            fake_flash::noCut();
        } catch (const fake_flash::PowerCut&) {
            user.startAfterCut();
        }
    }
    user.appendMany(kAppendsAfterCut);
    user.start();
    for (const std::string& violation : fake_flash::violations())
        ADD_FAILURE() << violation;
    return user.cuts;
}

TEST(CutCampaign, EveryStepOfARunSurvivesACut)
{
    uint64_t cuts = 0;
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.name);
        const uint64_t seed = 1;
        const uint64_t steps = stepsOfRun(shape, seed);
        fake_flash::Random random{steps};
        for (uint64_t step = 0; step < steps && !HasFailure(); ++step)
            for (int kind = 0; kind < 4; ++kind) {
                SCOPED_TRACE("cut at step " + std::to_string(step) + ", kind " + std::to_string(kind));
                cuts += cutRun(shape, seed, step, doneFraction(kind, random), std::nullopt, random);
            }
    }
    printf("cut campaign: %llu cuts\n", static_cast<unsigned long long>(cuts));
}

TEST(CutCampaign, SeededCutsWhileTheStoreResumes)
{
    const char* asked = getenv("STORE_CUT_SWEEP");
    const uint32_t runs = asked != nullptr ? static_cast<uint32_t>(strtoul(asked, nullptr, 10)) : 300u;
    fake_flash::Random random{2024};
    uint64_t cuts = 0;
    for (uint32_t run = 0; run < runs && !HasFailure(); ++run) {
        const Shape& shape = kShapes[random.below(sizeof kShapes / sizeof kShapes[0])];
        const uint64_t seed = random.next();
        const uint64_t steps = stepsOfRun(shape, seed);
        const uint64_t step = random.below(static_cast<uint32_t>(steps));
        const double done = doneFraction(random.below(4), random);
        const uint64_t second = random.below(40);
        SCOPED_TRACE(std::string(shape.name) + ", run " + std::to_string(run) + ", cut at step " +
                     std::to_string(step) + " then " + std::to_string(second) + " steps after the start-up");
        cuts += cutRun(shape, seed, step, done, second, random);
    }
    printf("cut sweep: %u runs, %llu cuts\n", runs, static_cast<unsigned long long>(cuts));
}

}  // namespace
