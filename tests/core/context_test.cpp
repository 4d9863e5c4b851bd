/*
 * Harness and worker take turns adding one character to a shared string, so its order shows every
 * switch.
 */
#include <gtest/gtest.h>

#include <string>

#include "sim/core/context.h"

namespace {

std::string g_steps;
sim::Context* g_worker;

void worker(void*)
{
    // i lives on the worker's stack, so 'b' and 'c' appear only if it survives.
    for (int i = 0;; ++i) {
        g_steps += static_cast<char>('a' + i);
        sim::context_switch(sim::context_harness());
    }
}

}  // namespace

TEST(Contexts, SwitchBackAndForthKeepingEachStack)
{
    g_worker = sim::context_create(worker, nullptr, 64 * 1024);
    for (int i = 0; i < 3; ++i) {
        g_steps += static_cast<char>('0' + i);
        sim::context_switch(g_worker);
    }
    EXPECT_EQ(g_steps, "0a1b2c");
    EXPECT_EQ(sim::context_current(), sim::context_harness());
}
