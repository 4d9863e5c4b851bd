# Runs corvane-sim twice on one scenario and fails unless console and trace agree byte
# for byte. -DPROGRAM=... -DSCENARIO=... -DWORK=<scratch folder>
file(MAKE_DIRECTORY ${WORK})
foreach(_run 1 2)
  execute_process(
    COMMAND ${PROGRAM} --timestamps --trace ${WORK}/trace${_run}.jsonl --vcd ${WORK}/wave${_run}.vcd ${SCENARIO}
    OUTPUT_FILE ${WORK}/console${_run}.txt
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "run ${_run} ended with ${_rc}")
  endif()
endforeach()
foreach(_file console.txt trace.jsonl wave.vcd)
  string(REPLACE "." "1." _a ${_file})
  string(REPLACE "." "2." _b ${_file})
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/${_a} ${WORK}/${_b} RESULT_VARIABLE _same)
  if(NOT _same EQUAL 0)
    message(FATAL_ERROR "${_a} and ${_b} differ")
  endif()
endforeach()
file(SIZE ${WORK}/trace1.jsonl _size)
if(_size EQUAL 0)
  message(FATAL_ERROR "the trace is empty")
endif()
