#include "sim/emu/engine.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unicorn/unicorn.h>

#include <array>
#include <initializer_list>
#include <map>
#include <optional>
#include <unordered_map>

#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/cpu.h"
#include "sim/core/events.h"
#include "sim/core/fault.h"
#include "sim/core/machine.h"
#include "sim/core/reset.h"
#include "sim/emu/boot_rom.h"
#include "sim/emu/memory.h"
#include "sim/emu/stack_watch.h"
#include "sim/emu/thumb_timing.h"
#include "sim/emu/usage_checks.h"
#include "sim/periph/flash.h"

namespace sim::emu {
namespace {

// ------------------------------------------------------------------ memory map
// The register regions of the chip; the bus finds the model, or faults, by address.
struct MmioRegion {
    uint32_t base;
    uint32_t size;
};
constexpr MmioRegion kMmio[] = {
    {0x2009C000, 0x4000},    // GPIO
    {0x40000000, 0x100000},  // APB0 and APB1 peripherals
    {0xE000E000, 0x1000},    // system control space: NVIC, SCB, SysTick
};

// What SRAM holds at power-up here: a pattern, so that stack use can be read back.
constexpr uint8_t kPowerUpFill = 0xA5;

// ------------------------------------------------------------------ v7-M constants
constexpr uint32_t kExcReturnHandler = 0xFFFFFFF1;
constexpr uint32_t kExcReturnThreadMsp = 0xFFFFFFF9;
constexpr uint32_t kExcReturnThreadPsp = 0xFFFFFFFD;
constexpr uint32_t kXpsrAligned = 1u << 9;  // the frame was aligned by one more word
constexpr uint32_t kXpsrThumb = 1u << 24;
constexpr uint32_t kControlSpsel = 2;
constexpr uint32_t kFrameBytes = 32;

// Unicorn's exception numbers (from the interrupt hook).
constexpr uint32_t kIntrUndefined = 1;
constexpr uint32_t kIntrSvc = 2;
constexpr uint32_t kIntrPrefetchAbort = 3;
constexpr uint32_t kIntrDataAbort = 4;
constexpr uint32_t kIntrBreakpoint = 7;
constexpr uint32_t kIntrExceptionExit = 8;
constexpr uint32_t kIntrNoCoprocessor = 17;
constexpr uint32_t kIntrInvalidState = 18;

// Handlers that only loop: reaching one is a fault.
constexpr const char* kFaultHandlers[] = {
    "NMI_Handler",       "HardFault_Handler", "MemManage_Handler", "BusFault_Handler",
    "UsageFault_Handler", "DebugMon_Handler", "IntDefaultHandler",
};

// A block decoded once: its cycles and the instructions whose operands may fault.
struct CachedTiming {
    uint32_t size = 0;  // 0: not decoded yet
    BlockTiming timing;
    uint8_t check_kinds = 0;
    std::vector<UsageCheck> checks;
};

// What a stack guard watches below a stack's bottom: a push or a frame that runs past it
// writes there first.
constexpr uint32_t kStackGuardBytes = 64;
// A store of the stack's own lies near its stack pointer: at most a store-multiple's reach
// below it (the pointer not yet moved), or within a frame above it.
constexpr uint32_t kStoreReachBelow = 64;
constexpr uint32_t kStoreReachAbove = 256;
constexpr int kUsageFault = 6;
constexpr uint32_t kShcsrUsageFaultEnabled = 1u << 18;

// A task's registers when it was interrupted, to compare when it resumes.
struct TaskContext {
    std::array<uint32_t, 13> r;
    uint32_t sp, lr, pc, flags;
};

class Engine final : public Executor {
public:
    bool start(const std::string& path, const EngineOptions& options, std::string& error);
    void run_until(uint64_t cycle) override;

    Statistics stats;
    std::vector<ExceptionEvent> log;
    void restart_masks();
    StackWatch stacks;
    Memory& memory() { return memory_; }

private:
    // Hooks (static trampolines below).
    void on_block(uint32_t address, uint32_t size);
    void on_interrupt(uint32_t number);
    bool on_bad_access(uc_mem_type type, uint32_t address);
    void on_task_created(uint32_t address);
    void on_checked_instruction(uint32_t address, uint32_t size);
    void on_guard_hit(unsigned guard, uint32_t address);

    bool slow_path(uint32_t address);
    void iap_call();
    void wait_in_rom(uint32_t address);
    void flash_changed(uint32_t begin, uint32_t end);
    void flash_readable(bool readable);
    void restart(reset::Cause cause);
    void reset_core();
    void wait_for_power();
    void enter(int exception, uint32_t return_address);
    void exception_return();
    void sync_masks();
    void measure_masks();
    uint32_t vector(int exception) const;
    CachedTiming& timing_of(uint32_t address, uint32_t size);
    [[gnu::noinline]] void decode(CachedTiming& cached, uint32_t address, uint32_t size);
    // fault_here() for the block hook, whose frame should build no text.
    [[gnu::noinline]] void fault_at(const char* cause, uint32_t address);
    bool check_usage(uint32_t address, std::vector<UsageCheck>& checks, bool inside_it);
    void read_core_registers(uint16_t which, uint32_t* r);
    std::string usage_fault_taken(const std::string& cause);
    // The stack guards: each stack's bounds from the kernel's calls, which task runs on which.
    void watch_new_stacks();
    int running_stack();
    std::string stack_owner(size_t index) const;
    void check_entry_stack(uint32_t sp, uint32_t frame, bool on_psp);
    void check_resumed_stack(uint32_t psp);
    uint32_t current_tcb() const;
    void remember_context(const TaskContext& context);
    void check_context();
    void stop_for_fault(Fault& fault);
    std::string registers_text();
    void fault_here(const std::string& cause, std::optional<uint32_t> address = std::nullopt);
    void park(uint32_t resume_at);
    void undefined_instruction();

    uint32_t reg(int id) const;
    void set_reg(int id, uint32_t value);
    // Writes in the order given, in one call into the emulator.
    struct RegisterWrite {
        int id;
        uint32_t value;
    };
    void set_regs(std::initializer_list<RegisterWrite> writes);
    uint32_t* word(uint32_t address);

    friend void fault_stop(Fault& fault);
    friend void block_hook(uc_engine*, uint64_t, uint32_t, void*);
    friend void interrupt_hook(uc_engine*, uint32_t, void*);
    friend bool bad_access_hook(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void*);
    friend bool invalid_hook(uc_engine*, void*);
    friend void task_hook(uc_engine*, uint64_t, uint32_t, void*);
    friend void usage_hook(uc_engine*, uint64_t, uint32_t, void*);
    friend void guard_hit(unsigned, uint32_t);

    uc_engine* uc_ = nullptr;
    ElfImage image_;
    EngineOptions options_;
    uint8_t* const flash_ = flash::bytes();
    Memory memory_;
    BootRom rom_;
    std::vector<CachedTiming> timings_ = std::vector<CachedTiming>(kFlashSize / 2);
    CachedTiming sram_timing_;
    std::unordered_map<uint32_t, UsageCheck> usage_hooks_;  // instructions checked by a hook of their own
    bool flush_translations_ = false;  // a hook was added: blocks translated before lack it
    size_t watched_stacks_ = 0;
    std::vector<std::pair<uint32_t, size_t>> task_stacks_;  // a task record, its stack's number
    std::vector<uint32_t> fault_handlers_;
    uint32_t current_tcb_address_ = 0;  // the kernel's pxCurrentTCB, 0 if the image has none
    std::map<uint32_t, TaskContext> contexts_;

    uint64_t stop_at_ = 0;
    uint32_t resume_at_ = 0;       // where a parked core goes on
    bool code_page_opened_ = false;  // a fetch faulted on an SRAM page now open for code
    uint32_t iap_return_ = 0;        // where an IAP call that waits in the ROM returns to
    bool flash_unreadable_ = false;  // an erase or a programme under way
    uint32_t fall_through_ = 0;    // where the last block ends
    bool previous_branches_ = false;
    uint8_t it_open_ = 0;          // instructions of an IT block the last block left open
    uint64_t held_ = 0;            // exceptions seen pending and held back by a mask
    // The masks' stretches under way: since when and from which block, for the statistics.
    struct MaskUp {
        bool up = false;
        MaskStretch stretch;
    };
    MaskUp primask_up_, basepri_up_;
    bool masks_changed_ = false;  // the last block may have moved PRIMASK or BASEPRI
    uint32_t last_mask_block_ = 0;
};

Engine* g_engine = nullptr;

// ------------------------------------------------------------------ Unicorn trampolines
void block_hook(uc_engine*, uint64_t address, uint32_t size, void*)
{
    g_engine->on_block(static_cast<uint32_t>(address), size);
}

void interrupt_hook(uc_engine*, uint32_t number, void*) { g_engine->on_interrupt(number); }

bool bad_access_hook(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void*)
{
    return g_engine->on_bad_access(type, static_cast<uint32_t>(address));
}

bool invalid_hook(uc_engine*, void*)
{
    g_engine->undefined_instruction();
    return false;
}

void task_hook(uc_engine*, uint64_t address, uint32_t, void*) { g_engine->on_task_created(static_cast<uint32_t>(address)); }

void usage_hook(uc_engine*, uint64_t address, uint32_t size, void*)
{
    g_engine->on_checked_instruction(static_cast<uint32_t>(address), size);
}

void guard_hit(unsigned guard, uint32_t address) { g_engine->on_guard_hit(guard, address); }

uint64_t mmio_read(uc_engine*, uint64_t offset, unsigned size, void* base)
{
    return access_read(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base) + offset), size);
}

void mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* base)
{
    access_write(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base) + offset), static_cast<uint32_t>(value), size);
}

void fault_stop(Fault& fault) { g_engine->stop_for_fault(fault); }

std::string hex(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

// ------------------------------------------------------------------ registers and memory
uint32_t Engine::reg(int id) const
{
    uint32_t value = 0;
    uc_reg_read(uc_, id, &value);
    return value;
}

void Engine::set_reg(int id, uint32_t value) { uc_reg_write(uc_, id, &value); }

void Engine::set_regs(std::initializer_list<RegisterWrite> writes)
{
    int ids[16];
    uint32_t values[16];
    const void* ptrs[16];
    int n = 0;
    for (const RegisterWrite& w : writes) {
        ids[n] = w.id;
        values[n] = w.value;
        ptrs[n] = &values[n];
        ++n;
    }
    uc_reg_write_batch(uc_, ids, const_cast<void* const*>(ptrs), n);
}

// The word at `address` in SRAM, or null outside it.
uint32_t* Engine::word(uint32_t address)
{
    if (address % 4 != 0 || !memory_.in_sram(address))
        return nullptr;
    return reinterpret_cast<uint32_t*>(memory_.bytes(address, 4));
}

// The handler's address from the table VTOR points at, in flash or in SRAM; 0 when the
// table lies in neither.
uint32_t Engine::vector(int exception) const
{
    const uint8_t* at = memory_.bytes(cpu::vector_table() + 4u * static_cast<uint32_t>(exception), 4);
    uint32_t value = 0;
    if (at)
        memcpy(&value, at, 4);
    return value;
}

uint32_t Engine::current_tcb() const
{
    if (!current_tcb_address_)
        return 0;
    uint32_t value;
    memcpy(&value, memory_.bytes(current_tcb_address_, 4), 4);
    return value;
}

// ------------------------------------------------------------------ start
bool Engine::start(const std::string& path, const EngineOptions& options, std::string& error)
{
    options_ = options;
    if (!image_.load(path, error))
        return false;
    for (const char* name : kFaultHandlers)
        if (auto symbol = image_.find(name))
            fault_handlers_.push_back(symbol->address);
    if (auto symbol = image_.find("pxCurrentTCB"); symbol && symbol->address - kSramBase <= kSramSize - 4)
        current_tcb_address_ = symbol->address;

    if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_) != UC_ERR_OK) {
        error = "the emulator cannot be opened";
        return false;
    }
    // Asked at once, before any map or register call; UC_MODE_MCLASS would give an M33.
    uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3);
    bool ok = memory_.map(uc_, flash_, kPowerUpFill);
    // The image as a flash programmer writes it: every segment at its load address.
    for (const Segment& s : image_.segments()) {
        const auto size = static_cast<uint32_t>(s.bytes.size());
        uint8_t* at = memory_.bytes(s.load_address, size);
        if (!at || s.bytes.size() > kFlashSize) {
            error = path + ": a segment at " + hex(s.load_address) + " lies outside flash and SRAM";
            return false;
        }
        if (memory_.in_sram(s.load_address))
            memcpy(at, s.bytes.data(), size);
        else
            flash::program_image(s.load_address, s.bytes.data(), size);
    }
    flash::observe({[](uint32_t begin, uint32_t end) { g_engine->flash_changed(begin, end); },
                    [](bool readable) { g_engine->flash_readable(readable); }});
    ok = ok && rom_.map(uc_);
    for (const MmioRegion& r : kMmio)
        ok = ok && uc_mmio_map(uc_, r.base, r.size, mmio_read, reinterpret_cast<void*>(uintptr_t{r.base}), mmio_write,
                               reinterpret_cast<void*>(uintptr_t{r.base})) == UC_ERR_OK;
    uc_hook hook;
    ok = ok && uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(block_hook), nullptr, 1, 0) == UC_ERR_OK;
    ok = ok && uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(interrupt_hook), nullptr, 1, 0) == UC_ERR_OK;
    ok = ok && uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(bad_access_hook), nullptr, 1, 0) ==
                   UC_ERR_OK;
    ok = ok && uc_hook_add(uc_, &hook, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(invalid_hook), nullptr, 1, 0) ==
                   UC_ERR_OK;
    if (ok) {
        stacks.start(image_, memory_.sram(), kSramBase, kSramSize, flash_, kFlashSize, options_.stacks);
        memory_.set_guard_hit(guard_hit);
        watch_new_stacks();
        for (uint32_t at : stacks.creation_points())
            ok = ok && uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(task_hook), nullptr, at, at) ==
                           UC_ERR_OK;
    }
    // The kernel's trap for a service called from an interrupt handler (rtos/port/cm3): the
    // service's name is its argument, the handler the one the active exception's vector binds.
    if (const auto trap = image_.find("vPortKernelCallFromInterrupt"); ok && trap) {
        const auto on_trap = [](uc_engine*, uint64_t, uint32_t, void*) {
            Engine& e = *g_engine;
            std::string service;
            for (uint32_t at = e.reg(UC_ARM_REG_R0); service.size() < 40; ++at) {
                const uint8_t* c = e.memory_.bytes(at, 1);
                if (!c || *c == 0)
                    break;
                service += static_cast<char>(*c);
            }
            const int exception = static_cast<int>(e.reg(UC_ARM_REG_IPSR) & 0x1FFu);
            const auto handler = e.image_.symbol_at(e.vector(exception) & ~1u);
            e.fault_here("kernel call " + service + " from interrupt handler " +
                         (handler ? handler->name : std::string(cpu::exception_name(exception))));
        };
        ok = uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(+on_trap), nullptr, trap->address,
                         trap->address) == UC_ERR_OK;
    }
    if (!ok) {
        error = "the emulator refused the board's memory map";
        return false;
    }

    reset_core();
    set_fault_stop(fault_stop);
    set_engine_account({[] { return g_engine->registers_text(); },
                        [](uint64_t address) { return g_engine->image_.describe(static_cast<uint32_t>(address)); }});
    request_service();
    return true;
}

// The core as a reset leaves it: thread mode, privileged, on the main stack from vector word
// 0, nothing masked, the entry from word 1 (the table at 0, where VTOR points again).
void Engine::reset_core()
{
    // MSR-level registers are written from handler mode whatever CONTROL held; SPSEL only
    // from privileged thread mode, where clearing it brings the main stack back.
    set_regs({{UC_ARM_REG_IPSR, 3},
              {UC_ARM_REG_PRIMASK, 0},
              {UC_ARM_REG_BASEPRI, 0},
              {UC_ARM_REG_FAULTMASK, 0},
              {UC_ARM_REG_CONTROL, 0}});
    uint32_t initial_sp;
    uint32_t reset_pc;
    memcpy(&initial_sp, flash_, 4);
    memcpy(&reset_pc, flash_ + 4, 4);
    set_regs({{UC_ARM_REG_IPSR, 0},
              {UC_ARM_REG_CONTROL, 0},
              {UC_ARM_REG_MSP, initial_sp},
              {UC_ARM_REG_SP, initial_sp},
              {UC_ARM_REG_LR, 0xFFFFFFFFu},
              {UC_ARM_REG_ITSTATE, 0},
              {UC_ARM_REG_APSR_NZCV, 0}});
    park(reset_pc & ~1u);
    fall_through_ = resume_at_;
    previous_branches_ = false;
    it_open_ = 0;
    held_ = 0;
    contexts_.clear();
}

// A reset of the chip, its models already back in their reset state: SRAM keeps what it
// holds, except after the supply's return.
void Engine::restart(reset::Cause cause)
{
    if (cause == reset::Cause::PowerOn)
        memory_.fill_power_up(reset::power_up_seed());
    stacks.restart(cause == reset::Cause::PowerOn);
    memory_.forget_watches();
    watched_stacks_ = 0;
    task_stacks_.clear();
    watch_new_stacks();
    reset_core();
    primask_up_.up = basepri_up_.up = false;  // a reset drops both masks
}

// Without power nothing executes: time goes from event to event until the supply returns.
void Engine::wait_for_power()
{
    if (reset::pending() && !reset::powered())
        restart(reset::carry_out());  // the cut itself
    while (!reset::powered() && g_clock.now < stop_at_ && !current_fault()) {
        g_clock.now = std::max(g_clock.now, std::min(next_event_time(), stop_at_));
        fire_due_events();
    }
    if (reset::pending() && reset::powered())
        restart(reset::carry_out());
}

// ------------------------------------------------------------------ running
void Engine::run_until(uint64_t cycle)
{
    stop_at_ = cycle;
    request_service();
    while (g_clock.now < stop_at_ && !current_fault()) {
        if (!reset::powered()) {
            wait_for_power();
            continue;
        }
        uint32_t pc = reg(UC_ARM_REG_PC) & ~1u;
        if (pc == kParkAddress)
            pc = resume_at_;
        const uc_err err = uc_emu_start(uc_, pc | 1u, kParkAddress, 0, 0);
        if (flush_translations_) {
            flush_translations_ = false;
            uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
            uc_ctl_remove_cache(uc_, kSramBase, kSramBase + kSramSize);
            uc_ctl_remove_cache(uc_, kAhbSramBase, kAhbSramBase + kAhbSramSize);
        }
        if (current_fault())
            break;
        if (err == UC_ERR_FETCH_PROT && code_page_opened_) {
            // Nothing of the instruction has run: it is fetched again from the page now open.
            code_page_opened_ = false;
            park(reg(UC_ARM_REG_PC) & ~1u);
            continue;
        }
        if (err != UC_ERR_OK) {
            fault_here(std::string("the emulator stopped: ") + uc_strerror(err));
            break;
        }
        if ((reg(UC_ARM_REG_PC) & ~1u) == kParkAddress)
            continue;
        // WFI: sleep to the next event unless an exception may run at once.
        sync_masks();
        if (!cpu::next_exception()) {
            const uint64_t wake = std::min(next_event_time(), stop_at_);
            if (wake > g_clock.now)
                g_clock.now = wake;
        }
        request_service();
    }
}

// Flash code is decoded once; code in SRAM each time, since it may have been rewritten.
CachedTiming& Engine::timing_of(uint32_t address, uint32_t size)
{
    const bool sram = memory_.in_sram(address);
    CachedTiming& cached = sram ? sram_timing_ : timings_[(address - kFlashBase) / 2];
    if (sram || cached.size != size)
        decode(cached, address, size);
    return cached;
}

// Apart from timing_of(), which runs for every block: its frame then holds nothing the
// sanitizer guards on each call.
void Engine::decode(CachedTiming& cached, uint32_t address, uint32_t size)
{
    const uint8_t* code = memory_.bytes(address, size);
    cached.size = size;
    cached.timing = time_block(code, size);
    cached.checks = usage_checks(code, size);
    cached.check_kinds = usage_check_kinds(cached.checks);
}

void Engine::fault_at(const char* cause, uint32_t address) { fault_here(cause, address); }

constexpr const char* kFetchOutside = "instruction fetch outside flash and SRAM";
constexpr const char* kFetchFromBusyFlash = "instruction fetch from flash while it is being erased or programmed";

void Engine::on_block(uint32_t address, uint32_t size)
{
    if (address != fall_through_ && previous_branches_)
        g_clock.now += kBranchRefill;
    if (masks_changed_)
        measure_masks();
    if (address == kIapAddress) {
        if (g_clock.now < g_clock.due || !slow_path(address))
            iap_call();
        return;
    }
    if (address == kRomWaitAddress) {
        wait_in_rom(address);
        return;
    }
    // Inside an IT block the emulator keeps the IT state in the block's translation: no
    // register shows it, and a PC written here resumes under it, so a handler entered
    // here would run its first instructions as conditional ones (a skipped push, a return
    // to address 0). Exceptions and stops wait for the IT block's end, a few instructions.
    const bool inside_it = address == fall_through_ && it_open_ > 0;
    if (g_clock.now >= g_clock.due) {
        if (inside_it)
            ++stats.deferred_inside_it;
        else if (slow_path(address))
            return;  // redirected to a handler, or stopping: the block does not run now
    }
    if (!memory_.bytes(address, size)) {
        fault_at(kFetchOutside, address);
        return;
    }
    // The emulator may still hold this block's translation from before flash went away.
    if (flash_unreadable_ && address - kFlashBase < kFlashSize) {
        fault_at(kFetchFromBusyFlash, address);
        return;
    }
    CachedTiming& decoded = timing_of(address, size);
    if ((decoded.check_kinds & active_usage_checks(cpu::ccr())) && check_usage(address, decoded.checks, inside_it))
        return;  // hooked first: the block runs again, translated anew
    const BlockTiming& t = decoded.timing;
    g_clock.now += t.cycles;
    stats.instructions += t.instructions;
    fall_through_ = address + size;
    previous_branches_ = true;
    it_open_ = t.it_open                                  ? t.it_open
               : inside_it && it_open_ > t.instructions ? static_cast<uint8_t>(it_open_ - t.instructions)
                                                          : 0;
    if (t.masks) {
        request_service();  // the block may lower BASEPRI or PRIMASK: look again after it
        masks_changed_ = true;
        last_mask_block_ = address;
    }
}

// The core has branched to the ROM's IAP entry: the command runs, and the call returns at
// once or the core waits in the ROM.
void Engine::iap_call()
{
    const uint32_t lr = reg(UC_ARM_REG_LR);
    const BootRom::Call call = rom_.serve(memory_, reg(UC_ARM_REG_R0), reg(UC_ARM_REG_R1));
    if (!call.fault.empty()) {
        fault_here(call.fault);
        return;
    }
    if (current_fault())
        return;  // the command itself faulted
    g_clock.now += kIapCallCycles;
    stats.instructions += kIapCallInstructions;
    iap_return_ = lr & ~1u;
    const uint32_t next = call.cycles ? kRomWaitAddress : iap_return_;
    set_reg(UC_ARM_REG_PC, next | 1u);
    fall_through_ = next;
    previous_branches_ = true;
}

// While the ROM erases or programmes, time goes from event to event; exceptions are taken
// here (returning here), and the call returns once flash is done.
void Engine::wait_in_rom(uint32_t address)
{
    if (!flash::busy()) {
        set_reg(UC_ARM_REG_PC, iap_return_ | 1u);
        fall_through_ = iap_return_;
        return;
    }
    const uint64_t wake = std::min({flash::busy_until(), next_event_time(), stop_at_});
    if (wake > g_clock.now)
        g_clock.now = wake;
    fall_through_ = address;
    previous_branches_ = false;
    slow_path(address);
}

// An erase or a programme changed flash: what was translated or timed from there is stale.
void Engine::flash_changed(uint32_t begin, uint32_t end)
{
    uc_ctl_remove_cache(uc_, begin, end);
    for (uint32_t at = begin & ~1u; at < end; at += 2)
        timings_[(at - kFlashBase) / 2].size = 0;
}

// While flash is being erased or programmed any access to it faults (on_bad_access). The
// protection flushes the emulator's lookups, so no block translated before is found again;
// the emulator chains blocks only within a page, so none is reached from SRAM or the ROM.
void Engine::flash_readable(bool readable)
{
    uc_mem_protect(uc_, kFlashBase, kFlashSize, readable ? UC_PROT_READ | UC_PROT_EXEC : UC_PROT_NONE);
    flash_unreadable_ = !readable;
}

// After a block that may have moved a mask: the stretch it began or ended.
void Engine::measure_masks()
{
    masks_changed_ = false;
    const auto track = [this](MaskUp& m, bool up, MaskStretch& longest) {
        if (up && !m.up)
            m.stretch = {0, g_clock.now, last_mask_block_};
        if (!up && m.up) {
            m.stretch.cycles = g_clock.now - m.stretch.from;
            if (m.stretch.cycles > longest.cycles)
                longest = m.stretch;
        }
        m.up = up;
    };
    track(primask_up_, reg(UC_ARM_REG_PRIMASK) & 1u, stats.longest_primask);
    track(basepri_up_, reg(UC_ARM_REG_BASEPRI) != 0, stats.longest_basepri);
    sync_masks();  // the core model's masks know where they went up: the stall watch names it
}

// A stretch under way counts from now; the longest so far are forgotten.
void Engine::restart_masks()
{
    stats.longest_primask = stats.longest_basepri = {};
    for (MaskUp* m : {&primask_up_, &basepri_up_})
        if (m->up)
            m->stretch.from = g_clock.now;
}

void Engine::sync_masks()
{
    cpu::set_basepri(static_cast<uint8_t>(reg(UC_ARM_REG_BASEPRI)), last_mask_block_);
    cpu::set_primask(reg(UC_ARM_REG_PRIMASK) & 1u, last_mask_block_);
}

// Events that are due, the end of the slice, faults, and the exception to take. True
// when the block at `address` must not run now.
bool Engine::slow_path(uint32_t address)
{
    for (;;) {
        g_clock.due = std::min(next_event_time(), stop_at_);
        if (g_clock.now >= next_event_time())
            fire_due_events();
        if (reset::pending() && !current_fault()) {
            restart(reset::carry_out());  // what the block would have done is left undone
            return true;
        }
        if (current_fault() || g_clock.now >= stop_at_) {
            park(address);  // the block has not run: it runs first when the run goes on
            return true;
        }
        if (g_clock.now < next_event_time())
            break;
    }
    if (!cpu::any_pending()) {
        g_clock.due = std::min(next_event_time(), stop_at_);
        return false;
    }
    sync_masks();
    const int exception = cpu::next_exception();
    if (exception) {
        enter(exception, address);
        return true;
    }
    // What is pending waits for a mask to drop (a block with MSR or CPS, an exception
    // return) or for a new request; each of those asks for this path again.
    const bool masked_thread = cpu::current_exception() == 0 && (cpu::basepri() != 0 || reg(UC_ARM_REG_PRIMASK));
    if (options_.log_exceptions && masked_thread)
        for (int e = 1; e < cpu::kExceptionCount; ++e)
            if (cpu::is_pending(e))
                held_ |= uint64_t{1} << e;
    g_clock.due = std::min(next_event_time(), stop_at_);
    return false;
}

// ------------------------------------------------------------------ exceptions
void Engine::enter(int exception, uint32_t return_address)
{
    if (flash_unreadable_) {
        if (const std::string fault = flash::entry_fault(exception); !fault.empty()) {
            fault_here(fault, cpu::vector_table() + 4u * static_cast<uint32_t>(exception));
            return;
        }
    }
    const uint32_t handler = vector(exception);
    if (flash_unreadable_ && (handler & ~1u) < kFlashSize) {
        fault_here(std::string(cpu::exception_name(exception)) + " (exception " + std::to_string(exception) +
                       ") taken while flash is being erased or programmed: its handler " +
                       image_.describe(handler & ~1u) + " lies in flash",
                   handler & ~1u);
        return;
    }
    for (uint32_t at : fault_handlers_)
        if ((handler & ~1u) == at) {
            fault_here(std::string(cpu::exception_name(exception)) + " (exception " + std::to_string(exception) +
                       ") taken: its handler " + image_.describe(at) + " only loops");
            return;
        }
    if (handler == 0) {
        fault_here("exception " + std::to_string(exception) + " has no vector");
        return;
    }
    if (!(handler & 1u)) {
        fault_here(usage_fault_taken(std::string("UsageFault (INVSTATE): ") + cpu::exception_name(exception) +
                                     " (exception " + std::to_string(exception) +
                                     ") taken through a vector without the Thumb bit, " + image_.describe(handler)),
                   cpu::vector_table() + 4u * static_cast<uint32_t>(exception));
        return;
    }
    static const int kIds[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,   UC_ARM_REG_R2,      UC_ARM_REG_R3,
                               UC_ARM_REG_R12, UC_ARM_REG_LR,   UC_ARM_REG_XPSR,    UC_ARM_REG_SP,
                               UC_ARM_REG_IPSR, UC_ARM_REG_CONTROL, UC_ARM_REG_BASEPRI};
    constexpr int kCount = sizeof kIds / sizeof kIds[0];
    uint32_t v[kCount];
    void* ptrs[kCount];
    for (int i = 0; i < kCount; ++i)
        ptrs[i] = &v[i];
    uc_reg_read_batch(uc_, const_cast<int*>(kIds), ptrs, kCount);
    const uint32_t xpsr = v[6];
    const uint32_t sp = v[7];
    const bool thread = (v[8] & 0x1FF) == 0;
    const bool on_psp = thread && (v[9] & kControlSpsel);

    if (options_.check_contexts && on_psp) {
        TaskContext context{};
        static const int kTaskIds[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
                                       UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                                       UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12};
        void* task_ptrs[13];
        for (int i = 0; i < 13; ++i)
            task_ptrs[i] = &context.r[i];
        uc_reg_read_batch(uc_, const_cast<int*>(kTaskIds), task_ptrs, 13);
        context.sp = sp;
        context.lr = v[5];
        context.pc = return_address & ~1u;
        context.flags = xpsr & 0xF8000000u;
        remember_context(context);
    }

    // The frame, on the stack in use, 8-byte aligned (CCR.STKALIGN).
    uint32_t frame = sp - kFrameBytes;
    uint32_t stacked_xpsr = (xpsr & ~kXpsrAligned) | kXpsrThumb;
    if (frame & 4u) {
        frame -= 4;
        stacked_xpsr |= kXpsrAligned;
    }
    check_entry_stack(sp, frame, on_psp);
    if (current_fault())
        return;
    uint32_t* f = word(frame);
    if (!f || !word(frame + kFrameBytes - 4)) {
        fault_here("exception entry cannot push its frame: the stack " + hex(sp) + " lies outside SRAM", frame);
        return;
    }
    const uint32_t words[8] = {v[0], v[1], v[2], v[3], v[4], v[5], return_address & ~1u, stacked_xpsr};
    memcpy(f, words, sizeof words);

    // SPSEL is cleared while still in thread mode; the flags written back rebuild the
    // emulator's cached mode once IPSR has changed.
    const uint32_t exc_return = !thread ? kExcReturnHandler : on_psp ? kExcReturnThreadPsp : kExcReturnThreadMsp;
    const uint32_t flags = xpsr & 0xF8000000u;
    const uint32_t pc = handler | 1u;
    const auto ipsr = static_cast<uint32_t>(exception);
    if (on_psp)
        set_regs({{UC_ARM_REG_PSP, frame},
                  {UC_ARM_REG_CONTROL, v[9] & ~kControlSpsel},
                  {UC_ARM_REG_IPSR, ipsr},
                  {UC_ARM_REG_LR, exc_return},
                  {UC_ARM_REG_ITSTATE, 0},
                  {UC_ARM_REG_APSR_NZCV, flags},
                  {UC_ARM_REG_PC, pc}});
    else
        set_regs({{UC_ARM_REG_SP, frame},
                  {UC_ARM_REG_IPSR, ipsr},
                  {UC_ARM_REG_LR, exc_return},
                  {UC_ARM_REG_ITSTATE, 0},
                  {UC_ARM_REG_APSR_NZCV, flags},
                  {UC_ARM_REG_PC, pc}});

    const uint64_t bit = uint64_t{1} << exception;
    if (options_.log_exceptions)
        log.push_back({g_clock.now, exception, true, return_address & ~1u, thread, static_cast<uint8_t>(v[10]),
                       (held_ & bit) != 0, v[0], stacked_xpsr, current_tcb()});
    held_ &= ~bit;
    cpu::activate(exception);
    ++stats.exceptions;
    g_clock.now += kExceptionEntryCycles;
    fall_through_ = handler & ~1u;
    previous_branches_ = false;
    it_open_ = 0;
}

void Engine::exception_return()
{
    static const int kIds[] = {UC_ARM_REG_PC, UC_ARM_REG_IPSR, UC_ARM_REG_PSP, UC_ARM_REG_MSP, UC_ARM_REG_CONTROL};
    uint32_t v[5];
    void* ptrs[5] = {&v[0], &v[1], &v[2], &v[3], &v[4]};
    uc_reg_read_batch(uc_, const_cast<int*>(kIds), ptrs, 5);
    const uint32_t exc_return = v[0] | 1u;
    const uint32_t ipsr = v[1] & 0x1FF;
    const uint32_t control = v[4];
    if (exc_return != kExcReturnHandler && exc_return != kExcReturnThreadMsp && exc_return != kExcReturnThreadPsp) {
        fault_here("exception return with a bad EXC_RETURN " + hex(exc_return));
        return;
    }
    if (ipsr == 0 || !cpu::is_active(static_cast<int>(ipsr))) {
        fault_here("exception return with no exception active");
        return;
    }
    const bool to_psp = exc_return == kExcReturnThreadPsp;
    const bool to_thread = exc_return != kExcReturnHandler;
    const uint32_t frame = to_psp ? v[2] : v[3];
    const uint32_t* f = word(frame);
    if (!f || !word(frame + kFrameBytes - 4)) {
        fault_here("exception return cannot pop its frame: " + hex(frame) + " lies outside SRAM", frame);
        return;
    }
    uint32_t w[8];
    memcpy(w, f, sizeof w);
    const uint32_t stacked_ipsr = w[7] & 0x1FF;
    if (to_thread != (stacked_ipsr == 0)) {
        fault_here("exception return " + hex(exc_return) + " to a frame of " +
                   (stacked_ipsr ? std::string("exception ") + std::to_string(stacked_ipsr) : std::string("thread mode")));
        return;
    }
    if (!(w[7] & kXpsrThumb)) {
        fault_here("exception return to a frame without the Thumb bit", w[6]);
        return;
    }
    cpu::deactivate(static_cast<int>(ipsr));
    const uint32_t sp = frame + kFrameBytes + ((w[7] & kXpsrAligned) ? 4u : 0u);
    const uint32_t flags = w[7] & 0xF8000000u;
    const uint32_t it = ((w[7] >> 8) & 0xFCu) | ((w[7] >> 25) & 0x3u);
    // SPSEL is set once IPSR is back to thread mode.
    if (to_psp)
        set_regs({{UC_ARM_REG_PSP, sp}, {UC_ARM_REG_IPSR, stacked_ipsr}, {UC_ARM_REG_CONTROL, control | kControlSpsel},
                  {UC_ARM_REG_R0, w[0]}, {UC_ARM_REG_R1, w[1]}, {UC_ARM_REG_R2, w[2]}, {UC_ARM_REG_R3, w[3]},
                  {UC_ARM_REG_R12, w[4]}, {UC_ARM_REG_LR, w[5]}, {UC_ARM_REG_APSR_NZCV, flags},
                  {UC_ARM_REG_ITSTATE, it}, {UC_ARM_REG_PC, w[6] | 1u}});
    else
        set_regs({{UC_ARM_REG_MSP, sp}, {UC_ARM_REG_IPSR, stacked_ipsr}, {UC_ARM_REG_R0, w[0]},
                  {UC_ARM_REG_R1, w[1]}, {UC_ARM_REG_R2, w[2]}, {UC_ARM_REG_R3, w[3]}, {UC_ARM_REG_R12, w[4]},
                  {UC_ARM_REG_LR, w[5]}, {UC_ARM_REG_APSR_NZCV, flags}, {UC_ARM_REG_ITSTATE, it},
                  {UC_ARM_REG_PC, w[6] | 1u}});
    if (options_.log_exceptions)
        log.push_back({g_clock.now, static_cast<int>(ipsr), false, w[6] & ~1u, to_thread, 0, false, w[0], w[7],
                       current_tcb()});
    g_clock.now += kExceptionReturnCycles;
    fall_through_ = w[6] & ~1u;
    previous_branches_ = false;
    it_open_ = 0;
    request_service();
    if (to_psp)
        check_resumed_stack(sp);
    if (options_.check_contexts && to_psp && !current_fault())
        check_context();
}

void Engine::on_interrupt(uint32_t number)
{
    switch (number) {
    case kIntrExceptionExit: exception_return(); break;
    case kIntrSvc: {
        // SVCall runs at once; one that cannot preempt escalates to HardFault.
        const uint32_t return_address = reg(UC_ARM_REG_PC);
        sync_masks();
        if (cpu::priority(cpu::kSVCall) >= cpu::execution_threshold()) {
            fault_here("SVC escalated to HardFault: SVCall cannot preempt the execution priority");
            break;
        }
        cpu::pend(cpu::kSVCall);
        enter(cpu::kSVCall, return_address);
        break;
    }
    case kIntrUndefined: undefined_instruction(); break;
    case kIntrPrefetchAbort: fault_here("instruction fetch fault (a jump to an address that holds no code)"); break;
    case kIntrDataAbort: fault_here("data access fault"); break;
    case kIntrBreakpoint: fault_here("breakpoint (BKPT) with no debugger attached"); break;
    case kIntrNoCoprocessor: fault_here("coprocessor instruction: the Cortex-M3 has none"); break;
    case kIntrInvalidState: fault_here("invalid state: a branch to an address without the Thumb bit"); break;
    default: fault_here("processor exception " + std::to_string(number) + " from the emulator"); break;
    }
}

// Code reached with the Thumb bit clear runs in no state the core has: it faults at the
// target's first instruction.
void Engine::undefined_instruction()
{
    if (!(reg(UC_ARM_REG_XPSR) & kXpsrThumb))
        fault_here("invalid state: a branch to an address without the Thumb bit");
    else
        fault_here("undefined instruction");
}

bool Engine::on_bad_access(uc_mem_type type, uint32_t address)
{
    if (type == UC_MEM_FETCH_PROT && memory_.open_for_code(address)) {
        code_page_opened_ = true;
        return false;  // the emulator stops here; the run goes on at the same fetch
    }
    if (flash::busy() && address - kFlashBase < kFlashSize) {
        fault_here(std::string(type == UC_MEM_FETCH_PROT ? "instruction fetch from" : "access to") +
                       " flash while it is being erased or programmed",
                   address);
        return false;
    }
    switch (type) {
    case UC_MEM_READ_UNMAPPED: fault_here("read of an address no model serves", address); break;
    case UC_MEM_WRITE_UNMAPPED: fault_here("write to an address no model serves", address); break;
    case UC_MEM_FETCH_UNMAPPED: fault_here("instruction fetch from an address that holds no code", address); break;
    case UC_MEM_WRITE_PROT: fault_here("write to flash", address); break;
    case UC_MEM_FETCH_PROT: fault_here("instruction fetch from memory that holds no code", address); break;
    default: fault_here("memory access fault", address); break;
    }
    return false;
}

void Engine::on_task_created(uint32_t address)
{
    static const int kIds[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2};
    uint32_t v[3];
    void* ptrs[3] = {&v[0], &v[1], &v[2]};
    uc_reg_read_batch(uc_, const_cast<int*>(kIds), ptrs, 3);
    stacks.creation_call(address, v[0], v[1], v[2]);
    watch_new_stacks();
}

// ------------------------------------------------------------------ usage faults
// The core registers in `which` (r0 bit 0 ... lr bit 14) into r[number].
void Engine::read_core_registers(uint16_t which, uint32_t* r)
{
    static const int kIds[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                               UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                               UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
    int ids[15];
    void* ptrs[15];
    int n = 0;
    for (int i = 0; i < 15; ++i)
        if (which & (1u << i)) {
            ids[n] = kIds[i];
            ptrs[n++] = &r[i];
        }
    uc_reg_read_batch(uc_, ids, ptrs, n);
}

// The block's checks whose operands hold at its start are made here. Any other, and one
// found to fault, gets a hook of its own, and the block runs again translated with it: the
// fault is then taken at its instruction, with its registers. True when the block runs again.
bool Engine::check_usage(uint32_t address, std::vector<UsageCheck>& checks, bool inside_it)
{
    const uint8_t active = active_usage_checks(cpu::ccr());
    uint16_t reads = 0;
    for (const UsageCheck& c : checks)
        if ((c.kind & active) && !c.hooked && c.at_block_start)
            reads |= usage_check_reads(c);
    uint32_t r[16] = {};
    if (reads && !inside_it)
        read_core_registers(reads, r);
    bool added = false;
    for (UsageCheck& c : checks) {
        if (!(c.kind & active) || c.hooked)
            continue;
        const uint32_t at = address + c.offset;
        if (c.at_block_start && !inside_it && !usage_faults(c, at, r))
            continue;
        if (usage_hooks_.emplace(at, c).second) {
            uc_hook hook;
            uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(usage_hook), nullptr, at, at);
            added = true;
        }
        c.hooked = true;
    }
    if (!added)
        return false;
    flush_translations_ = true;
    park(address);
    return true;
}

void Engine::on_checked_instruction(uint32_t address, uint32_t)
{
    const auto it = usage_hooks_.find(address);
    if (it == usage_hooks_.end() || current_fault() || !(it->second.kind & active_usage_checks(cpu::ccr())))
        return;
    UsageCheck check = it->second;
    if (memory_.in_sram(address)) {  // code there may have been rewritten since
        const uint8_t* code = memory_.bytes(address, 4);
        const std::vector<UsageCheck> now = code ? usage_checks(code, 4) : std::vector<UsageCheck>{};
        if (now.empty() || now[0].offset != 0)
            return;
        check = now[0];
    }
    uint32_t r[16] = {};
    read_core_registers(usage_check_reads(check), r);
    if (usage_faults(check, address, r))
        fault_here(usage_fault_taken(usage_fault(check, address, r)));
}

// How the chip goes on from a UsageFault: its handler when SHCSR enables it, else HardFault.
std::string Engine::usage_fault_taken(const std::string& cause)
{
    if (cpu::shcsr() & kShcsrUsageFaultEnabled)
        return cause + "; taken as UsageFault (enabled in SHCSR), its handler " +
               image_.describe(vector(kUsageFault) & ~1u);
    return cause + "; UsageFault is disabled (SHCSR), so it escalates to HardFault";
}

// ------------------------------------------------------------------ stack guards
// Each stack learnt since the last call gets its guard below its bottom.
void Engine::watch_new_stacks()
{
    const auto& all = stacks.stacks();
    for (; watched_stacks_ < all.size(); ++watched_stacks_) {
        const StackWatch::Stack& fresh = all[watched_stacks_];
        memory_.watch_stores(fresh.bottom - kStackGuardBytes, fresh.bottom);
        // A record whose stack the heap gave again belongs to the new task once it runs.
        std::erase_if(task_stacks_, [&](const auto& known) {
            const StackWatch::Stack& s = all[known.second];
            return s.bottom < fresh.high && fresh.bottom < s.high;
        });
    }
}

// The stack of the task that runs now (the kernel's pxCurrentTCB), from its first resume;
// -1 before it.
int Engine::running_stack()
{
    const uint32_t tcb = current_tcb();
    for (const auto& [record, index] : task_stacks_)
        if (record == tcb)
            return static_cast<int>(index);
    return -1;
}

std::string Engine::stack_owner(size_t index) const
{
    return stacks.is_main(index) ? std::string("the main stack") : "task " + stacks.stacks()[index].name;
}

// An exception frame pushed below the bottom of the stack in use: a task's, or the main
// stack when the stack pointer was in it (an image may move it to a stack of its own).
void Engine::check_entry_stack(uint32_t sp, uint32_t frame, bool on_psp)
{
    const int index = on_psp ? running_stack() : stacks.is_main(0) ? 0 : -1;
    if (index < 0)
        return;
    const StackWatch::Stack& s = stacks.stacks()[static_cast<size_t>(index)];
    if (!on_psp && (sp < s.bottom - kStackGuardBytes || sp > s.high))
        return;
    if (frame < s.bottom)
        fault_here("stack overflow in " + stack_owner(static_cast<size_t>(index)) + ": the exception frame at " +
                       hex(frame) + " lies below its bottom " + hex(s.bottom),
                   frame);
}

// A task resumes on `psp`: its first resume tells which stack is its own, and each later
// one must find the stack pointer inside it.
void Engine::check_resumed_stack(uint32_t psp)
{
    const uint32_t tcb = current_tcb();
    if (!tcb)
        return;
    const auto& all = stacks.stacks();
    const int own = running_stack();
    if (own < 0) {
        for (size_t i = 0; i < all.size(); ++i)
            if (!stacks.is_main(i) && psp >= all[i].bottom && psp <= all[i].high)
                task_stacks_.push_back({tcb, i});
        return;
    }
    const StackWatch::Stack& s = all[static_cast<size_t>(own)];
    if (psp < s.bottom)
        fault_here("stack overflow in " + stack_owner(static_cast<size_t>(own)) + ": it resumes with PSP " +
                   hex(psp) + " below its bottom " + hex(s.bottom));
    else if (psp > s.high)
        fault_here(stack_owner(static_cast<size_t>(own)) + " resumes with PSP " + hex(psp) + " above its stack's top " +
                   hex(s.high));
}

// A store into a guard: an overflow when it is the stack's own, near the stack pointer of
// the stack in use (not the kernel writing the task record that lies below a task's stack,
// nor code on a stack elsewhere writing the variables below the main stack).
void Engine::on_guard_hit(unsigned guard, uint32_t address)
{
    const auto& all = stacks.stacks();
    if (current_fault() || guard >= all.size())
        return;
    static const int kIds[] = {UC_ARM_REG_IPSR, UC_ARM_REG_CONTROL, UC_ARM_REG_MSP, UC_ARM_REG_PSP};
    uint32_t v[4];
    void* ptrs[4] = {&v[0], &v[1], &v[2], &v[3]};
    uc_reg_read_batch(uc_, const_cast<int*>(kIds), ptrs, 4);
    const bool on_psp = (v[0] & 0x1FF) == 0 && (v[1] & kControlSpsel);
    const bool main = stacks.is_main(guard);
    if (main == on_psp || (!main && running_stack() != static_cast<int>(guard)))
        return;
    const uint32_t sp = on_psp ? v[3] : v[2];
    if (address + kStoreReachBelow < sp || address > sp + kStoreReachAbove)
        return;
    fault_here("stack overflow in " + stack_owner(guard) + ": a store at " + hex(address) + " below its bottom " +
                   hex(all[guard].bottom),
               address);
}

// ------------------------------------------------------------------ context checks
void Engine::remember_context(const TaskContext& context)
{
    if (const uint32_t tcb = current_tcb())
        contexts_[tcb] = context;
}

void Engine::check_context()
{
    const uint32_t tcb = current_tcb();
    const auto it = contexts_.find(tcb);
    if (it == contexts_.end())
        return;  // its first run: nothing to compare
    TaskContext now{};
    static const int kIds[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                               UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                               UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,
                               UC_ARM_REG_PC,  UC_ARM_REG_XPSR};
    uint32_t v[17];
    void* ptrs[17];
    for (int i = 0; i < 17; ++i)
        ptrs[i] = &v[i];
    uc_reg_read_batch(uc_, const_cast<int*>(kIds), ptrs, 17);
    for (int i = 0; i < 13; ++i)
        now.r[i] = v[i];
    now.sp = v[13];
    now.lr = v[14];
    now.pc = v[15] & ~1u;
    now.flags = v[16] & 0xF8000000u;
    const TaskContext& was = it->second;
    ++stats.context_checks;
    std::string lost;
    auto compare = [&](const char* name, uint32_t before, uint32_t after) {
        if (before != after && lost.empty())
            lost = std::string(name) + " was " + hex(before) + ", is " + hex(after);
    };
    static const char* const kNames[13] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6",
                                           "r7", "r8", "r9", "r10", "r11", "r12"};
    for (int i = 0; i < 13; ++i)
        compare(kNames[i], was.r[i], now.r[i]);
    compare("sp", was.sp, now.sp);
    compare("lr", was.lr, now.lr);
    compare("pc", was.pc, now.pc);
    compare("flags", was.flags, now.flags);
    contexts_.erase(it);
    if (lost.empty())
        return;
    const int stack = running_stack();
    fault_here("a task resumed with another context than it left: " +
               (stack >= 0 ? stack_owner(static_cast<size_t>(stack)) + ", " : std::string()) + lost);
}

// ------------------------------------------------------------------ faults
std::string Engine::registers_text()
{
    const uint32_t pc = reg(UC_ARM_REG_PC) & ~1u;
    const uint32_t lr = reg(UC_ARM_REG_LR);
    std::string out = "  emulated engine, " + std::to_string(stats.instructions) + " instructions executed\n";
    out += "  pc   " + image_.describe(pc) +
           (pc - kRomBase < kRomSize ? pc == kRomWaitAddress ? " (the boot ROM, in an IAP call)" : " (the boot ROM)" : "") +
           "\n";
    out += "  lr   " + image_.describe(lr & ~1u) + (lr >= 0xFFFFFFF0u ? " (EXC_RETURN)" : "") + "\n";
    out += "  sp   " + hex(reg(UC_ARM_REG_SP)) + " (msp " + hex(reg(UC_ARM_REG_MSP)) + ", psp " +
           hex(reg(UC_ARM_REG_PSP)) + ")\n";
    out += "  xpsr " + hex(reg(UC_ARM_REG_XPSR)) + ", basepri " + hex(reg(UC_ARM_REG_BASEPRI)) + ", primask " +
           std::to_string(reg(UC_ARM_REG_PRIMASK)) + "\n";
    return out;
}

void Engine::fault_here(const std::string& cause, std::optional<uint32_t> address) { raise_fault(cause, address); }

// The emulator stops when the PC reaches the park address; a PC written from a hook
// takes effect before anything more runs.
void Engine::park(uint32_t resume_at)
{
    resume_at_ = resume_at;
    set_reg(UC_ARM_REG_PC, kParkAddress | 1u);
}

void Engine::stop_for_fault(Fault& fault)
{
    if (fault.where.empty())
        fault.where = registers_text() + (options_.stacks ? stacks.report() : std::string());
    // From an exception hook the core parks at once; from a memory access, at the end of
    // the instruction's block.
    g_clock.due = 0;
    park(reg(UC_ARM_REG_PC) & ~1u);
}

}  // namespace

bool boot_image(const std::string& elf_path, const EngineOptions& options, std::string& error)
{
    static Engine engine;
    if (g_engine) {
        error = "one image per run";
        return false;
    }
    g_engine = &engine;
    if (!engine.start(elf_path, options, error))
        return false;
    boot_executor(engine);
    return true;
}

Statistics statistics() { return g_engine ? g_engine->stats : Statistics{}; }

void restart_mask_statistics()
{
    if (g_engine)
        g_engine->restart_masks();
}

std::optional<uint32_t> read_word(uint32_t address)
{
    const uint8_t* at = g_engine ? g_engine->memory().bytes(address, 4) : nullptr;
    if (!at)
        return std::nullopt;
    uint32_t value;
    memcpy(&value, at, 4);
    return value;
}

const std::vector<ExceptionEvent>& exception_log()
{
    static const std::vector<ExceptionEvent> none;
    return g_engine ? g_engine->log : none;
}

std::string stack_report() { return g_engine ? g_engine->stacks.report() : std::string(); }

}  // namespace sim::emu
