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

// Suspends the current context and resumes `to`.
void context_switch(Context* to);

}  // namespace sim
