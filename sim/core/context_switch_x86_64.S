// void corvane_context_swap(void** save_sp, void* load_sp)
// Saves the System V callee-saved registers on the current stack, stores the stack
// pointer in *save_sp, loads load_sp and restores the registers saved there.
    .text
    .globl corvane_context_swap
    .type corvane_context_swap, @function
corvane_context_swap:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size corvane_context_swap, .-corvane_context_swap

// First code of a new context: r12 holds its Context*.
    .globl corvane_context_start
    .type corvane_context_start, @function
corvane_context_start:
    .cfi_startproc
    .cfi_undefined rip
    movq %r12, %rdi
    call corvane_context_main
    ud2
    .cfi_endproc
    .size corvane_context_start, .-corvane_context_start

    .section .note.GNU-stack,"",@progbits
