/* The host build's firmware variables in sections of their own, so that a reset of the
 * simulated chip can give them back the values the start-up leaves (sim/core/firmware_data.h),
 * as the chip's start-up does with .data and .bss. Added to the default script of each
 * program that links the firmware's libraries or its application object. */
SECTIONS
{
  .corvane_firmware_data :
  {
    __corvane_firmware_data_start = .;
    *libcorvane_app.a:*(.data .data.*)
    *libcorvane_lib.a:*(.data .data.*)
    *libcorvane_rtos.a:*(.data .data.*)
    *libcorvane_platform.a:*(.data .data.*)
    *corvane_app_main.dir/*(.data .data.*)
    __corvane_firmware_data_end = .;
  }
}
INSERT BEFORE .data;

SECTIONS
{
  .corvane_firmware_bss (NOLOAD) :
  {
    __corvane_firmware_bss_start = .;
    *libcorvane_app.a:*(.bss .bss.* COMMON)
    *libcorvane_lib.a:*(.bss .bss.* COMMON)
    *libcorvane_rtos.a:*(.bss .bss.* COMMON)
    *libcorvane_platform.a:*(.bss .bss.* COMMON)
    *corvane_app_main.dir/*(.bss .bss.* COMMON)
    __corvane_firmware_bss_end = .;
  }
}
INSERT BEFORE .bss;
