# The board image: Corvane.elf and, after the link, Corvane.bin (boot-ROM checksum in
# vector word 7), Corvane.hex, Corvane.map, the application module main.o beside
# them, the size report that fails the build when flash or SRAM overflow, and the stack
# report that fails it when a worst-case stack depth exceeds its stack.
find_program(CORVANE_PYTHON3 NAMES python3 HINTS /usr/bin REQUIRED)
get_filename_component(_corvane_root ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(CORVANE_IMAGE_TOOL ${_corvane_root}/tools/lpc_image.py)
set(CORVANE_LINKER_SCRIPT ${_corvane_root}/platform/LPC1768.ld)

add_executable(Corvane)
set_target_properties(Corvane PROPERTIES
  OUTPUT_NAME Corvane
  SUFFIX .elf
  LINK_DEPENDS ${CORVANE_LINKER_SCRIPT})
# The libraries refer to each other (start-up -> handlers, library -> kernel), so the
# linker rescans them as a group; the application module's objects come in whole.
target_link_libraries(Corvane PRIVATE
  corvane_app_main
  "$<LINK_GROUP:RESCAN,corvane_platform,corvane_rtos,corvane_lib,corvane_app>")
target_link_options(Corvane PRIVATE
  -Wl,-Map=${CMAKE_BINARY_DIR}/Corvane.map
  -Wl,--cref)

add_custom_command(TARGET Corvane POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary --gap-fill 0xFF $<TARGET_FILE:Corvane> ${CMAKE_BINARY_DIR}/Corvane.bin
  COMMAND ${CORVANE_PYTHON3} ${CORVANE_IMAGE_TOOL} checksum ${CMAKE_BINARY_DIR}/Corvane.bin
  COMMAND ${CMAKE_OBJCOPY} -I binary -O ihex ${CMAKE_BINARY_DIR}/Corvane.bin ${CMAKE_BINARY_DIR}/Corvane.hex
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:corvane_app_main> ${CMAKE_BINARY_DIR}/main.o
  COMMAND ${CORVANE_PYTHON3} ${CORVANE_IMAGE_TOOL} budget $<TARGET_FILE:Corvane>
  COMMAND ${CMAKE_COMMAND} -E env CORVANE_OBJDUMP=${CMAKE_OBJDUMP}
          ${CORVANE_PYTHON3} ${CORVANE_IMAGE_TOOL} stacks $<TARGET_FILE:Corvane> ${CMAKE_BINARY_DIR}
  BYPRODUCTS
    ${CMAKE_BINARY_DIR}/Corvane.bin
    ${CMAKE_BINARY_DIR}/Corvane.hex
    ${CMAKE_BINARY_DIR}/Corvane.map
    ${CMAKE_BINARY_DIR}/main.o
  COMMENT "Corvane.bin (boot checksum), Corvane.hex, main.o, the size and stack reports"
  VERBATIM)
