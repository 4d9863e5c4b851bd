#include "sim/core/context.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define CORVANE_ASAN 1
#endif

extern "C" void corvane_context_swap(void** save_sp, void* load_sp);
extern "C" void corvane_context_start();
extern "C" [[noreturn]] void corvane_context_main(sim::Context* self);

namespace sim {

struct Context {
    void* sp = nullptr;
    ContextEntry entry = nullptr;
    void* argument = nullptr;
    const void* stack_bottom = nullptr;  // lowest address, for the sanitizers
    size_t stack_size = 0;
    void* mapping = nullptr;  // the stack with its guard page below it
    size_t mapping_size = 0;
};

namespace {

Context g_harness;
Context* g_current = &g_harness;
// Every context made, and those a reset has left whose stacks wait to be given back. A left
// context itself is kept, and so are these lists, past the end of the run: what an entry
// was given stays reachable for the leak checker.
struct Made {
    std::vector<Context*> live;
    std::vector<Context*> left;        // stacks to give back
    std::vector<Context*> given_back;
};
Made& made()
{
    static Made* const lists = new Made;
    return *lists;
}

#if defined(CORVANE_ASAN)
// Called on the stack that has just been entered: learns the bounds of the one left.
void finish_switch(void* fake_stack, Context* left)
{
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(fake_stack, &bottom, &size);
    if (left && !left->stack_bottom) {
        left->stack_bottom = bottom;
        left->stack_size = size;
    }
}
Context* g_left = nullptr;
#endif

}  // namespace

Context* context_create(ContextEntry entry, void* argument, size_t stack_bytes)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    stack_bytes = (stack_bytes + page - 1) / page * page;
    void* memory = mmap(nullptr, stack_bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        perror("corvane-sim: context stack");
        abort();
    }
    mprotect(memory, page, PROT_NONE);  // guard page below the stack
#if defined(CORVANE_ASAN)
    // The pages may have held a left context's stack, whose frames never returned.
    ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(memory) + page, stack_bytes);
#endif
    auto* context = new Context;
    context->mapping = memory;
    context->mapping_size = stack_bytes + page;
    made().live.push_back(context);
    context->entry = entry;
    context->argument = argument;
    context->stack_bottom = static_cast<char*>(memory) + page;
    context->stack_size = stack_bytes;

    // The frame corvane_context_swap pops: r15 r14 r13 r12 rbx rbp, then the return address.
    auto* top = reinterpret_cast<uintptr_t*>(static_cast<char*>(memory) + page + stack_bytes);
    uintptr_t* sp = top - 7;
    sp[0] = 0;                                                   // r15
    sp[1] = 0;                                                   // r14
    sp[2] = 0;                                                   // r13
    sp[3] = reinterpret_cast<uintptr_t>(context);                // r12
    sp[4] = 0;                                                   // rbx
    sp[5] = 0;                                                   // rbp
    sp[6] = reinterpret_cast<uintptr_t>(&corvane_context_start); // ret
    context->sp = sp;
    return context;
}

Context* context_current() { return g_current; }
const void* context_stack_bottom(const Context* context) { return context->stack_bottom; }
size_t context_stack_size(const Context* context) { return context->stack_size; }
Context* context_harness() { return &g_harness; }

void context_switch(Context* to)
{
    Context* from = g_current;
    if (to == from)
        return;
    g_current = to;
#if defined(CORVANE_ASAN)
    void* fake_stack = nullptr;
    g_left = from;
    __sanitizer_start_switch_fiber(&fake_stack, to->stack_bottom, to->stack_size);
    corvane_context_swap(&from->sp, to->sp);
    finish_switch(fake_stack, g_left);
#else
    corvane_context_swap(&from->sp, to->sp);
#endif
}

void context_leave_all_but(Context* keep)
{
    for (Context* c : made().live)
        if (c != keep)
            made().left.push_back(c);
    made().live.assign(1, keep);
}

void context_release_left()
{
    std::vector<Context*> still;
    for (Context* c : made().left) {
        if (c == g_current) {
            still.push_back(c);
            continue;
        }
#if defined(CORVANE_ASAN)
        ASAN_UNPOISON_MEMORY_REGION(c->stack_bottom, c->stack_size);
#endif
        munmap(c->mapping, c->mapping_size);
        c->mapping = nullptr;
        c->sp = nullptr;
        made().given_back.push_back(c);
    }
    made().left.swap(still);
}

}  // namespace sim

extern "C" void corvane_context_main(sim::Context* self)
{
#if defined(CORVANE_ASAN)
    sim::finish_switch(nullptr, sim::g_left);
#endif
    self->entry(self->argument);
    fprintf(stderr, "corvane-sim: a context entry returned\n");
    abort();
}
