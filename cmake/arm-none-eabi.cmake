# Cross toolchain of the board image: GNU Arm Embedded (Debian's gcc-arm-none-eabi),
# newlib-nano, Cortex-M3 in Thumb state.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR cortex-m3)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
find_program(CMAKE_OBJCOPY arm-none-eabi-objcopy REQUIRED)
find_program(CMAKE_OBJDUMP arm-none-eabi-objdump REQUIRED)
find_program(CMAKE_SIZE arm-none-eabi-size)

# There is no C library start-up to link a test program against during configure.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(_corvane_cpu_flags "-mcpu=cortex-m3 -mthumb -Os -ffunction-sections -fdata-sections")
set(CMAKE_C_FLAGS_INIT "${_corvane_cpu_flags}")
set(CMAKE_ASM_FLAGS_INIT "${_corvane_cpu_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_corvane_cpu_flags} -fno-exceptions -fno-rtti -fno-threadsafe-statics")

get_filename_component(_corvane_ld_script "${CMAKE_CURRENT_LIST_DIR}/../platform/LPC1768.ld" ABSOLUTE)

# newlib-nano with the no-OS stubs; unused sections are dropped; the memory layout
# of the chip comes from the linker script. A linker warning fails the build.
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "--specs=nano.specs --specs=nosys.specs -Wl,--gc-sections -Wl,--warn-rwx-segments -Wl,--fatal-warnings -T${_corvane_ld_script}")

# Headers and libraries come from the cross toolchain only; programs from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GNU ld rescans a group of archives until no new symbol resolves: $<LINK_GROUP:RESCAN,...>.
set(CMAKE_LINK_GROUP_USING_RESCAN "LINKER:--start-group" "LINKER:--end-group")
set(CMAKE_LINK_GROUP_USING_RESCAN_SUPPORTED TRUE)
