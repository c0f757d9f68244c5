# tovek_add_fuzz_test(<test name> <fuzz entry source> [sources and libraries...]):
# a ctest (label `fuzz`) that builds the target with clang's libFuzzer and runs
# it for 15 s; skipped where clang or libFuzzer is missing. Paths are relative
# to the calling directory, whose include/ is on the include path.
function(tovek_add_fuzz_test name entry)
  set(args -I${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/${entry})
  foreach(a IN LISTS ARGN)
    if(a MATCHES "^-")
      list(APPEND args ${a})
    else()
      list(APPEND args ${CMAKE_CURRENT_SOURCE_DIR}/${a})
    endif()
  endforeach()
  add_test(NAME ${name}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/run-fuzzer.sh -t 15 -o ${CMAKE_CURRENT_BINARY_DIR}/fuzz ${name} ${args})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180 LABELS fuzz)
endfunction()
