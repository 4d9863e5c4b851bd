// Code that runs while flash cannot be read. While the boot ROM erases or programmes flash
// (platform/iap.h) no instruction, constant or vector can come from it, so the handlers
// that stay live then (platform/ram_vectors.h) are placed in SRAM: the linker script gives
// .ramfunc its place there and its image in flash, which the start-up copies with .data.
// What such a function calls is placed there too, and it reads nothing of flash: no
// constant table, no string. On the host the section is only a name.
#pragma once

#define CORVANE_RAM_CODE __attribute__((section(".ramfunc")))
