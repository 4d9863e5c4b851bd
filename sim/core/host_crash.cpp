#include "sim/core/host_crash.h"

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

#include <string>

#include "sim/core/clock.h"
#include "sim/core/context.h"
#include "sim/core/fault.h"
#include "sim/core/host_stack.h"

// The sanitizers end the run with exit status 3 too, and leave bad accesses to the report
// below, which reads like every other fault report. Options in the environment still win.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options()
{
    return "exitcode=3:handle_segv=0:handle_sigbus=0";
}

extern "C" __attribute__((visibility("default"), used)) const char* __ubsan_default_options()
{
    return "exitcode=3:print_stacktrace=1";
}

namespace sim {
namespace {

constexpr int kExitFault = 3;
constexpr size_t kPage = 4096;

// The report symbolises frames, which takes more than a small signal stack. Not much more:
// the sanitizer clears this stack's shadow at every longjmp (the emulator leaves its loop by
// one at each exception), and past 64 KiB of shadow, 512 KiB of stack, it does that with
// system calls.
alignas(16) unsigned char g_signal_stack[256u << 10];

// The chip's memory map, where a raw pointer of the firmware lands natively.
struct ChipRegion {
    uint32_t base;
    uint32_t size;
    const char* name;
};
constexpr ChipRegion kChipRegions[] = {
    {0x00000000u, 0x80000u, "flash"},
    {0x10000000u, 0x8000u, "local SRAM"},
    {0x1FFF0000u, 0x10000u, "boot ROM"},
    {0x2007C000u, 0x8000u, "AHB SRAM"},
    {0x2009C000u, 0x4000u, "GPIO"},
    {0x40000000u, 0x100000u, "APB peripherals"},
    {0x50000000u, 0x200000u, "AHB peripherals"},
    {0xE0000000u, 0x100000u, "the core's private peripherals"},
};

const ChipRegion* chip_region(uintptr_t address)
{
    for (const ChipRegion& r : kChipRegions)
        if (address - r.base < r.size)
            return &r;
    return nullptr;
}

bool in_guard_page(uintptr_t address)
{
    const auto bottom = reinterpret_cast<uintptr_t>(context_stack_bottom(context_current()));
    return bottom != 0 && address < bottom && bottom - address <= kPage;
}

std::string hex(uintptr_t value)
{
    char text[24];
    snprintf(text, sizeof text, value > UINT32_MAX ? "0x%016llx" : "0x%08llx", static_cast<unsigned long long>(value));
    return text;
}

// What the access was, in the chip's terms where the address is one of the chip's.
std::string cause_of(int signal, uintptr_t address, const char* access)
{
    const std::string what = access;
    if (signal == SIGBUS)
        return what + " of host memory that cannot be reached (SIGBUS)";
    if (address < kPage)
        return what + " through a null pointer (SIGSEGV)";
    if (in_guard_page(address))
        return what + " past the end of the running context's host stack: it overflowed (SIGSEGV)";
    if (const ChipRegion* region = chip_region(address))
        return what + " of the chip address " + hex(address) + " (" + region->name +
               ") through a raw pointer: natively the chip is reached through the device header, and no "
               "model serves this address (SIGSEGV)";
    return what + " of the host address " + hex(address) + ", which the process has not mapped (SIGSEGV)";
}

void on_bad_access(int signal, siginfo_t* info, void* context)
{
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    const void* pc = nullptr;
    const char* access = "access";
#if defined(__x86_64__)
    const auto* registers = static_cast<const ucontext_t*>(context);
    pc = reinterpret_cast<const void*>(registers->uc_mcontext.gregs[REG_RIP]);
    access = (registers->uc_mcontext.gregs[REG_ERR] & 2) ? "write" : "read";  // the page fault's W bit
#else
    (void)context;
#endif
    Fault fault;
    fault.cause = cause_of(signal, address, access);
    if (address <= UINT32_MAX)
        fault.address = static_cast<uint32_t>(address);
    fault.cycle = g_clock.now;
    fault.where = "  native engine, host call stack:\n" + (pc ? host_stack_from(pc) : host_stack());
    const std::string report = "corvane-sim: " + fault_report(fault);
    fputs(report.c_str(), stderr);
    fflush(stderr);
    _exit(kExitFault);
}

}  // namespace

void install_crash_report()
{
    stack_t stack{};
    stack.ss_sp = g_signal_stack;
    stack.ss_size = sizeof g_signal_stack;
    sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = on_bad_access;
    // A second bad access inside the report ends the process the default way.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
    sigaction(SIGBUS, &action, nullptr);
}

}  // namespace sim
