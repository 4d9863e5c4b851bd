/* Memory layout of the LPC1768 image.
 *
 * Flash 512 KiB at 0: the vector table at 0, the start-up code after it, the
 * code-protection word at 0x2FC, the rest of the code and constants from 0x300,
 * then the images of .ramfunc and .data. Local SRAM 32 KiB at 0x10000000: the vector
 * table used while flash is erased or programmed, .ramfunc (the code that runs then),
 * .data, .bss (the kernel heap is a static array in it), the main stack, and at the very
 * top the boot ROM's working words.
 *
 * The top 256 KiB of flash, sectors 22-29 (32 KiB each), belong to the record store and
 * never to the image: the firmware erases and programmes them at run time.
 */

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
  STORE (r)   : ORIGIN = 0x00040000, LENGTH = 256K
  RAM   (rwx) : ORIGIN = 0x10000000, LENGTH = 32K
}

/* The record store's sectors, for its flash port. */
_record_store_start = ORIGIN(STORE);
_record_store_end = ORIGIN(STORE) + LENGTH(STORE);

/* Program headers: flash read-only and executable (the constructor tables are
 * writable sections by type but live in flash); .data in SRAM, loaded from flash;
 * the zeroed SRAM, loaded from nowhere. */
PHDRS
{
  flash   PT_LOAD FLAGS(5);  /* R X */
  vectors PT_LOAD FLAGS(6);  /* R W */
  ramcode PT_LOAD FLAGS(5);  /* R X */
  data    PT_LOAD FLAGS(6);  /* R W */
  zero    PT_LOAD FLAGS(6);  /* R W */
}

ENTRY(ResetISR)
/* Pulls the start-up module out of its library: nothing else refers to it. */
EXTERN(g_pfnVectors)

/* Main stack: start-up and main before the scheduler starts, every handler after. It
 * ends below the top 32 bytes of SRAM, where the boot ROM keeps its working words during
 * an IAP call: handlers run during erases and programmes, and main makes IAP calls too. */
__main_stack_size = 0x800;
__iap_ram_size = 32;

_vStackTop = ORIGIN(RAM) + LENGTH(RAM) - __iap_ram_size;

SECTIONS
{
  .isr_vector 0x00000000 :
  {
    KEEP(*(.isr_vector))
  } > FLASH :flash
  ASSERT(SIZEOF(.isr_vector) == 51 * 4, "the vector table must be 51 words at address 0")

  /* The boot ROM reads the word at 0x2FC as the code-protection setting: any of
   * 0x12345678, 0x87654321, 0x43218765 locks out the debugger or ISP. Only
   * start-up code may use the room below it; nothing else can land on it. */
  .after_vectors :
  {
    *(.after_vectors .after_vectors.*)
  } > FLASH
  ASSERT(. <= 0x2FC, "the start-up code overlaps the code-protection word at 0x2FC")

  .crp 0x000002FC :
  {
    LONG(0xFFFFFFFF)
  } > FLASH
  ASSERT(SIZEOF(.crp) == 4, "the code-protection word must be exactly one word")

  .text 0x00000300 :
  {
    *(.text .text.* .gnu.linkonce.t.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    KEEP(*(.init))
    KEEP(*(.fini))
    *(.rodata .rodata.* .gnu.linkonce.r.*)
    . = ALIGN(4);
  } > FLASH

  .ARM.extab :
  {
    *(.ARM.extab* .gnu.linkonce.armextab.*)
  } > FLASH

  .ARM.exidx :
  {
    PROVIDE_HIDDEN(__exidx_start = .);
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    PROVIDE_HIDDEN(__exidx_end = .);
  } > FLASH

  /* Constructor tables run by __libc_init_array. */
  .preinit_array :
  {
    PROVIDE_HIDDEN(__preinit_array_start = .);
    KEEP(*(.preinit_array*))
    PROVIDE_HIDDEN(__preinit_array_end = .);
  } > FLASH

  .init_array :
  {
    PROVIDE_HIDDEN(__init_array_start = .);
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array*))
    PROVIDE_HIDDEN(__init_array_end = .);
  } > FLASH

  .fini_array :
  {
    PROVIDE_HIDDEN(__fini_array_start = .);
    KEEP(*(SORT(.fini_array.*)))
    KEEP(*(.fini_array*))
    PROVIDE_HIDDEN(__fini_array_end = .);
    . = ALIGN(4);
  } > FLASH

  /* The vector table while the boot ROM erases or programmes flash (ram_vectors.cpp),
   * filled at run time; at the start of SRAM, on the 1 KiB boundary a table may take. */
  .ram_vectors (NOLOAD) : ALIGN(1024)
  {
    *(.bss.ram_vectors)
  } > RAM :vectors
  ASSERT(ADDR(.ram_vectors) % 1024 == 0, "the vector table in SRAM must lie on a 1 KiB boundary")

  /* Code that runs while flash cannot be read (ram_code.h): in SRAM, its image after the
   * code in flash. The reset handler copies it word by word, like .data. */
  .ramfunc : ALIGN(4)
  {
    _ramfunc = .;
    *(.ramfunc .ramfunc.*)
    . = ALIGN(4);
    _eramfunc = .;
  } > RAM AT> FLASH :ramcode
  _ramfunc_load = LOADADDR(.ramfunc);

  /* Initialised data: runs in SRAM, its image follows the code in flash. The
   * reset handler copies it word by word, so both ends are word-aligned. */
  .data : ALIGN(4)
  {
    _data = .;
    *(vtable)
    *(.data .data.* .gnu.linkonce.d.*)
    . = ALIGN(4);
    _edata = .;
  } > RAM AT> FLASH :data
  _etext = LOADADDR(.data);
  ASSERT(LOADADDR(.data) + SIZEOF(.data) <= ORIGIN(STORE), "the image runs into the record store's sectors")

  .bss : AT(ADDR(.bss)) ALIGN(4)
  {
    _bss = .;
    *(.bss .bss.* .gnu.linkonce.b.*)
    *(COMMON)
    . = ALIGN(4);
    _ebss = .;
  } > RAM :zero

  /* The C library's break starts here; the firmware itself never allocates. */
  PROVIDE(end = _ebss);
  PROVIDE(_end = _ebss);

  /* Below _vStackTop; the linker refuses .bss running into it. */
  .stack (_vStackTop - __main_stack_size) : AT(_vStackTop - __main_stack_size)
  {
    . = . + __main_stack_size;
  } > RAM :zero
  ASSERT(_ebss <= ADDR(.stack), "static data and the main stack do not fit in local SRAM")

  /* The boot ROM's working words during an IAP call: nothing of the image lies there. */
  .iap_ram (_vStackTop) (NOLOAD) : AT(_vStackTop)
  {
    . = . + __iap_ram_size;
  } > RAM :zero
  ASSERT(ADDR(.iap_ram) + SIZEOF(.iap_ram) == ORIGIN(RAM) + LENGTH(RAM), "the boot ROM's working words are the top 32 bytes of SRAM")

  /DISCARD/ : { *(.note.GNU-stack) *(.gnu_debuglink) }

  .ARM.attributes 0 : { *(.ARM.attributes) }
}
