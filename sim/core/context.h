// Execution contexts of the host build: the harness (the test or corvane-sim), the
// firmware's reset context and one per kernel task. Each is a host stack; a switch
// saves the callee-saved registers and the stack pointer, a few instructions, and
// tells the sanitizers about the new stack.
#pragma once

#include <stddef.h>

namespace sim {

struct Context;

using ContextEntry = void (*)(void* argument);

// A context that starts `entry(argument)` on its own stack the first time it runs.
// `entry` must never return.
Context* context_create(ContextEntry entry, void* argument, size_t stack_bytes);

// The harness context (the process's own stack) until the first switch.
Context* context_current();
Context* context_harness();

// The stack of `context`: its lowest address and size (unknown for the harness: null, 0).
const void* context_stack_bottom(const Context* context);
size_t context_stack_size(const Context* context);

// Suspends the current context and resumes `to`.
void context_switch(Context* to);

// A reset of the chip leaves every context made so far but `keep` for good (the firmware's
// reset context and its tasks); their stacks are given back by context_release_left(),
// called from `keep` once it runs (no context can give back the stack it runs on).
void context_leave_all_but(Context* keep);
void context_release_left();

}  // namespace sim
