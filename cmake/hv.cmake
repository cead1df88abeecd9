# Helpers that keep every folder's CMakeLists.txt short and alike.

set(HV_WARNINGS -Wall -Wextra)

# hv_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library whose public headers live in <folder>/include/<name>/.
function(hv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
    target_compile_options(${name} PRIVATE ${HV_WARNINGS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# hv_program(<name> SOURCES ... [DEPS ...]): an installed program.
function(hv_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_compile_options(${name} PRIVATE ${HV_WARNINGS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# hv_unit_test(<name> SOURCES ... [DEPS ...] [ENVIRONMENT ...]): a GoogleTest binary whose
# cases CTest discovers and labels "unit".
function(hv_unit_test name)
  if(NOT HV_BUILD_TESTS OR HV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_options(${name} PRIVATE ${HV_WARNINGS})
  target_compile_definitions(${name} PRIVATE
    HV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" HV_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures")
  set(extra)
  if(A_ENVIRONMENT)
    set(extra ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS unit TIMEOUT 120 ${extra} DISCOVERY_TIMEOUT 60)
endfunction()

# hv_benchmark(<name> SOURCES ... [DEPS ...]): a Google Benchmark binary,
# run by hand in the release build.
function(hv_benchmark name)
  if(NOT HV_BUILD_BENCH OR HV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_options(${name} PRIVATE ${HV_WARNINGS})
  target_compile_definitions(${name} PRIVATE
    HV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" HV_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# hv_fuzzer(<name> SOURCES ... [DEPS ...]): a libFuzzer target, built only in
# the fuzz preset. CTest runs it once over its seed corpus tests/fuzz/<name>/.
function(hv_fuzzer name)
  if(NOT HV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_compile_options(${name} PRIVATE ${HV_WARNINGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set(corpus ${CMAKE_SOURCE_DIR}/tests/fuzz/${name})
  add_test(NAME fuzz.${name} COMMAND ${name} -runs=0 ${corpus})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
endfunction()
