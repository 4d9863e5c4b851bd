# The hang builds' ways, shared by the host build (native hang programs) and the lpc1768
# build (hang images): name | the task's check-in bit (app/main.cpp) | interrupts held off.
set(CORVANE_HANG_WAYS
  "stuck_access|2|0"
  "stuck_mail|4|0"
  "masked_supervision|1|1")

# The definitions hang.cpp takes from a way.
function(corvane_hang_definitions target way)
  string(REPLACE "|" ";" _fields "${way}")
  list(GET _fields 1 _task)
  list(GET _fields 2 _masked)
  target_compile_definitions(${target} PRIVATE CORVANE_HANG_TASK=${_task}u CORVANE_HANG_MASKED=${_masked})
endfunction()
