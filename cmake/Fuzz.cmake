# tovek_add_fuzz_test(<test name> <fuzz entry source> [sources, flags and libraries...]):
# a ctest (label `fuzz`) that builds the target with clang's libFuzzer
# (scripts/run-fuzzer.sh) and runs it for 15 s from the seed corpus
# fuzz/<test name without ".fuzz">/ at the repository root; skipped where
# clang or libFuzzer is missing (a failure under CI=true). Relative paths are
# taken from the calling directory, whose include/ is on the include path;
# absolute paths, flags (-...) and libFuzzer options (+-opt=value) pass as they are.
function(tovek_add_fuzz_test name entry)
  set(args -I${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/${entry})
  foreach(a IN LISTS ARGN)
    if(a MATCHES "^[-+/]")
      list(APPEND args ${a})
    else()
      list(APPEND args ${CMAKE_CURRENT_SOURCE_DIR}/${a})
    endif()
  endforeach()
  string(REPLACE ".fuzz." "." seeds ${name})
  add_test(NAME ${name}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/run-fuzzer.sh -t 15 -o ${CMAKE_CURRENT_BINARY_DIR}/fuzz
      -s ${CMAKE_SOURCE_DIR}/fuzz/${seeds} ${name} ${args})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900 LABELS fuzz)
endfunction()

# What targets beyond the plain parsers need: the common library with Asio,
# Beast, Boost.JSON and Boost.URL compiled in, and the system libraries.
# Every target gets the same include directories and definitions, so ccache
# compiles a shared source (Asio above all) once for all of them.
set(TOVEK_FUZZ_COMMON
  -I${CMAKE_SOURCE_DIR}/agent/include -I${CMAKE_SOURCE_DIR}/backend/include -I${CMAKE_SOURCE_DIR}/common/include
  -I${CMAKE_SOURCE_DIR}/dnsproxy/include -I${CMAKE_SOURCE_DIR}/h3/include -I${CMAKE_SOURCE_DIR}/masque/include
  -I${CMAKE_SOURCE_DIR}/net/include -I${CMAKE_SOURCE_DIR}/pop/include -I${CMAKE_SOURCE_DIR}/stun/include
  -I${CMAKE_SOURCE_DIR}/wg/include -I${CMAKE_SOURCE_DIR}/wireguard/include
  -DBOOST_ASIO_SEPARATE_COMPILATION -DBOOST_BEAST_SEPARATE_COMPILATION -DBOOST_ASIO_NO_DEPRECATED
  ${CMAKE_SOURCE_DIR}/common/src/asio_impl.cpp ${CMAKE_SOURCE_DIR}/common/src/beast_impl.cpp
  ${CMAKE_SOURCE_DIR}/common/src/asio_ssl_impl.cpp ${CMAKE_SOURCE_DIR}/fuzz/support/boost_src.cpp
  ${CMAKE_SOURCE_DIR}/common/src/error.cpp ${CMAKE_SOURCE_DIR}/common/src/context.cpp
  ${CMAKE_SOURCE_DIR}/common/src/strings.cpp ${CMAKE_SOURCE_DIR}/common/src/log.cpp
  ${CMAKE_SOURCE_DIR}/common/src/timefmt.cpp ${CMAKE_SOURCE_DIR}/common/src/json.cpp
  ${CMAKE_SOURCE_DIR}/common/src/base64.cpp ${CMAKE_SOURCE_DIR}/common/src/files.cpp
  ${CMAKE_SOURCE_DIR}/common/src/command.cpp ${CMAKE_SOURCE_DIR}/common/src/random.cpp
  ${CMAKE_SOURCE_DIR}/common/src/thread.cpp
  ${CMAKE_SOURCE_DIR}/common/src/asio.cpp ${CMAKE_SOURCE_DIR}/common/src/netaddr.cpp
  -lssl -lcrypto -lfmt -lpthread)
