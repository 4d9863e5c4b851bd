// Whole-firmware boot on the simulated board: clocks, task set, scheduling, determinism.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "LPC17xx.h"
#include "sim/board/trace.h"
#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/machine.h"
#include "task.h"

namespace {

// Boots the whole firmware on the simulated board and checks the clock register writes, the task
// set with its turn-taking, and that a boot is repeatable. The `__wrap_` functions sit in front of
// two kernel calls, note their arguments in `g_created` and `g_yields`, and pass control on to the
// `__real_` functions. A test boots, runs simulated time, and then reads what was recorded.
// `g_created` is never cleared, so its size and indexes count every task created in this process.
// The repeatability test boots in forked children, which keeps those boots out of the parent's
// state.
struct Created {
    std::string name;
    unsigned short depth;
    unsigned long priority;
    bool handle_kept;
};

std::vector<Created> g_created;
std::vector<std::string> g_yields;  // the task that called vTaskDelay(0), in order

}  // namespace

extern "C" {
// With the linker's `--wrap` option, calls to the plain name land in `__wrap_` and `__real_`
// reaches the kernel's own function, so signatures must match the kernel's.
signed portBASE_TYPE __real_xTaskGenericCreate(pdTASK_CODE, const signed char*, unsigned short, void*,
                                               unsigned portBASE_TYPE, xTaskHandle*, portSTACK_TYPE*,
                                               const xMemoryRegion*);
void __real_vTaskDelay(portTickType);

signed portBASE_TYPE __wrap_xTaskGenericCreate(pdTASK_CODE code, const signed char* name, unsigned short depth,
                                               void* parameters, unsigned portBASE_TYPE priority,
                                               xTaskHandle* handle, portSTACK_TYPE* stack,
                                               const xMemoryRegion* regions)
{
    // Recorded before the kernel runs, so a failed creation is listed too.
    g_created.push_back({reinterpret_cast<const char*>(name), depth, priority, handle != nullptr});
    return __real_xTaskGenericCreate(code, name, depth, parameters, priority, handle, stack, regions);
}

void __wrap_vTaskDelay(portTickType ticks)
{
    // Noted before the real call, because the switch to the other task happens inside it. The cap
    // bounds memory on long runs; later yields are dropped.
    if (ticks == 0 && g_yields.size() < 200000)
        g_yields.emplace_back(reinterpret_cast<const char*>(pcTaskGetTaskName(nullptr)));
    __real_vTaskDelay(ticks);
}
}

namespace {

// The firmware's start-up (module start, network join) ends after about 10 s.
constexpr uint64_t kStartUp = sim::cycles_from_ms(11'000);

}  // namespace

TEST(Boot, SystemInitProgramsTheClocksInOrder)
{
    std::vector<sim::BusAccess> accesses;
    sim::record_bus(&accesses);
    sim::boot();
    sim::run_for(sim::cycles_from_ms(5));
    // Detaches the local vector before the test's own register read below.
    sim::record_bus(nullptr);

    // SystemInit reaches only the system-control block; main's first access is elsewhere.
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    for (const auto& a : accesses) {
        // Clearing the low 14 bits leaves the 16 KB block's base, so offset 0x1A0 still matches.
        // The first access outside the block, read or write, ends the scan.
        if ((a.address & ~0x3FFFu) != LPC_SC_BASE)
            break;
        if (a.write)
            writes.emplace_back(a.address - LPC_SC_BASE, a.value);
    }
    // The chip takes PLL0 changes only after the 0xAA, 0x55 feed pair, hence one after each PLL0
    // write. The M and N fields are stored minus one: 0x63 is 99 for M 100, and 5 for N 6.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {0x1A0, 0x20},        // SCS: main oscillator on
        {0x104, 3},           // CCLKCFG: PLL / 4
        {0x1A8, 0},           // PCLKSEL0
        {0x1AC, 0},           // PCLKSEL1
        {0x10C, 1},           // CLKSRCSEL: main oscillator
        {0x084, 0x00050063},  // PLL0CFG: M 100, N 6
        {0x08C, 0xAA},        {0x08C, 0x55},
        {0x080, 1},           // PLL0CON: enable
        {0x08C, 0xAA},        {0x08C, 0x55},
        {0x080, 3},           // PLL0CON: connect
        {0x08C, 0xAA},        {0x08C, 0x55},
        {0x108, 0},           // USBCLKCFG
        {0x0C4, 0x042887DE},  // PCONP
        {0x1C8, 0},           // CLKOUTCFG
    };
    // One extra write is needed because the FLASHCFG check indexes just past the list.
    ASSERT_GE(writes.size(), expected.size() + 1);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(writes[i].first, expected[i].first) << "write " << i;
        EXPECT_EQ(writes[i].second, expected[i].second) << "write " << i;
    }
    EXPECT_EQ(writes[expected.size()].first, 0x000u) << "FLASHCFG last";
    // Only bits 12 to 15 are compared; the other bits may hold anything.
    EXPECT_EQ(writes[expected.size()].second & 0xF000u, 0x4000u);
    EXPECT_EQ(LPC_SC->PLL0STAT & (3u << 24), 3u << 24) << "PLL0 enabled and connected";
}

TEST(Boot, CreatesBothTasksAndTheyTakeTurnsAtEachYield)
{
    sim::boot();
    sim::run_for(kStartUp);
    ASSERT_EQ(g_created.size(), 4u) << "two panel tasks, the mail task and the idle task";
    EXPECT_EQ(g_created[0].name, "CheckPeripherals");
    EXPECT_EQ(g_created[1].name, "accessControl");
    EXPECT_EQ(g_created[2].name, "mail");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(g_created[i].depth, 1024);
        EXPECT_EQ(g_created[i].priority, 1u);
        EXPECT_FALSE(g_created[i].handle_kept);
    }
    EXPECT_EQ(g_created[3].priority, 0u);
    EXPECT_EQ(g_created[3].depth, configMINIMAL_STACK_SIZE);

    // Drops the start-up yields so the figures cover only the next 100 ms.
    g_yields.clear();
    const portTickType ticks_before = xTaskGetTickCount();
    sim::run_for(sim::cycles_from_ms(100));
    ASSERT_GT(g_yields.size(), 1000u);
    // With 1001 yields there are 1000 neighbouring pairs, and the bound below asks for at least
    // 798 changes of task.
    size_t alternations = 0, supervision = 0;
    for (size_t i = 1; i < g_yields.size(); ++i)
        alternations += g_yields[i] != g_yields[i - 1];
    // The kernel keeps names to configMAX_TASK_NAME_LEN characters with the terminator.
    const std::string supervision_name = g_created[0].name.substr(0, configMAX_TASK_NAME_LEN - 1);
    for (const auto& name : g_yields)
        supervision += name == supervision_name;
    // A tick that switches between two yields makes a task yield twice in a row: at most one per ms.
    EXPECT_GE(alternations, g_yields.size() - 1 - 2 * 101);
    // Each task should take about half the turns; the limits of one and two thirds leave room for
    // ticks.
    EXPECT_GT(supervision, g_yields.size() / 3);
    EXPECT_LT(supervision, 2 * g_yields.size() / 3);
    const portTickType ticks = xTaskGetTickCount() - ticks_before;
    // 100 ms / 0.99 ms is about 101 ticks, with one either side for the phase of the window.
    EXPECT_GE(ticks, 100u) << "one tick every 0.99 ms";
    EXPECT_LE(ticks, 102u);
}

namespace {

// A digest of a boot: every bus access and every trace record.
uint64_t boot_digest()
{
    std::vector<sim::BusAccess> accesses;
    sim::record_bus(&accesses);
    sim::boot();
    sim::run_for(sim::cycles_from_ms(10'500));
    uint64_t h = 1469598103934665603ull;
    // Xor then multiply makes the result depend on order, so the same accesses in another sequence
    // change the digest.
    auto mix = [&](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
    for (const auto& a : accesses) {
        mix(a.cycle);
        mix(a.address);
        mix(a.value);
        mix(a.write);
    }
    for (const auto& r : sim::trace::records())
        for (char c : sim::trace::to_json_line(r))
            mix(static_cast<unsigned char>(c));
    mix(accesses.size());
    return h;
}

// Returns 0 when the pipe fails or the child delivers no complete digest.
uint64_t digest_in_child()
{
    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    const pid_t pid = fork();
    if (pid == 0) {
        const uint64_t d = boot_digest();
        if (write(fds[1], &d, sizeof d) != sizeof d)
            _exit(1);
        // `_exit` skips exit handlers and the flushing of stdio buffers copied from the parent.
        _exit(0);
    }
    // With the parent's write end closed, a child that dies early gives end of file instead of
    // blocking the read.
    close(fds[1]);
    uint64_t d = 0;
    if (read(fds[0], &d, sizeof d) != sizeof d)
        d = 0;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return d;
}

}  // namespace

TEST(Boot, TheSameBootTwiceGivesTheSameTrace)
{
    const uint64_t first = digest_in_child();
    const uint64_t second = digest_in_child();
    // Without this, two failed children would both give 0 and compare equal.
    EXPECT_NE(first, 0u);
    EXPECT_EQ(first, second);
}
