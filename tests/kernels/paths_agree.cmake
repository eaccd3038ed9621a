# The program's output under each VANTRELL_CPU cap, byte for byte the same, and
# a value that names no path said once on standard error and ignored.
# cmake -DPROGRAM=... -DOUT=folder -P paths_agree.cmake
set(script "Osmerin(99, 110, 82, 24, 14).Osmerin(99, 110, 82, 40, 30).Vantrell(99, 110, 82, 24, 14)")
file(MAKE_DIRECTORY ${OUT})
foreach(cap scalar sse2 avx2 sse4)
  set(ENV{VANTRELL_CPU} ${cap})
  execute_process(COMMAND ${PROGRAM} --no-progress --end 11 -o ${OUT}/${cap}.y4m ${script}
    RESULT_VARIABLE status ERROR_VARIABLE said)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "VANTRELL_CPU=${cap}: status ${status}: ${said}")
  endif()
  if(cap STREQUAL "sse4")
    if(NOT said MATCHES "VANTRELL_CPU=sse4 is not scalar, sse2 or avx2; it is ignored\n")
      message(FATAL_ERROR "VANTRELL_CPU=sse4 passed without a word: '${said}'")
    endif()
  elseif(NOT said STREQUAL "")
    message(FATAL_ERROR "VANTRELL_CPU=${cap} said: ${said}")
  endif()
endforeach()
# The mask must key part of the frame, or equal outputs would show nothing.
unset(ENV{VANTRELL_CPU})
execute_process(COMMAND ${PROGRAM} --no-progress --end 11 -o ${OUT}/none.y4m
  "Vantrell(99, 110, 82, 0, 0)" RESULT_VARIABLE status)
foreach(cap sse2 avx2 sse4)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/scalar.y4m ${OUT}/${cap}.y4m
    RESULT_VARIABLE differ)
  if(differ)
    message(FATAL_ERROR "VANTRELL_CPU=${cap} wrote other bytes than VANTRELL_CPU=scalar")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/scalar.y4m ${OUT}/none.y4m
  RESULT_VARIABLE differ)
if(NOT status EQUAL 0 OR NOT differ)
  message(FATAL_ERROR "the mask keyed nothing (status ${status})")
endif()
file(REMOVE_RECURSE ${OUT})
