set(GLOWDECK_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
# g++ 12 reports impossible overlaps inside std::string inserts at -O3 (its
# bug 105329); only the Release build (scripts/run) compiles at -O3.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND GLOWDECK_WARNINGS $<$<CONFIG:Release>:-Wno-restrict>)
endif()

# glowdeck_library(<name> SOURCES ... DEPS ...): one static library per module.
# Headers are included from the module root: #include "protocol/frame.hpp".
function(glowdeck_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/companion/internal ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_compile_options(${name} PRIVATE ${GLOWDECK_WARNINGS})
endfunction()

# glowdeck_test(<name> [SINGLE_THREADED] [SHARDS n] SOURCES ... DEPS ... [LABELS ...]):
# a GoogleTest program registered with ctest. Each program runs once per
# pass (a start of an instrumented program costs more than most of its
# tests), split into n GoogleTest shards that ctest runs side by side; each
# shard writes its per-case results to <build>/test-results/ for
# scripts/test-summary. SINGLE_THREADED programs start no threads, so the
# ThreadSanitizer build leaves them out.
function(glowdeck_test name)
  cmake_parse_arguments(ARG "SINGLE_THREADED" "SHARDS" "SOURCES;DEPS;LABELS" ${ARGN})
  if(ARG_SINGLE_THREADED AND GLOWDECK_SANITIZE MATCHES "thread")
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/companion/internal ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${GLOWDECK_WARNINGS})
  # The null and alignment checks at every access cost a test program's
  # compile about a quarter of its time, and tests are most of what CI
  # compiles. The code under test keeps them; in a test a null access still
  # stops under AddressSanitizer.
  if(GLOWDECK_SANITIZE MATCHES "undefined")
    target_compile_options(${name} PRIVATE -fno-sanitize=null,alignment)
  endif()
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(i RANGE ${last})
    set(test_name ${name})
    if(ARG_SHARDS GREATER 1)
      set(test_name ${name}.${i})
    endif()
    add_test(NAME ${test_name}
      COMMAND ${name} --gtest_output=xml:${CMAKE_BINARY_DIR}/test-results/${test_name}.xml)
    # A whole program (or shard) runs where one case ran before: the limit
    # is for a loaded two-core machine, not for a fault.
    set_property(TEST ${test_name} PROPERTY TIMEOUT 900)
    set_property(TEST ${test_name} PROPERTY ENVIRONMENT GTEST_TOTAL_SHARDS=${ARG_SHARDS} GTEST_SHARD_INDEX=${i})
    if(ARG_LABELS)
      set_property(TEST ${test_name} PROPERTY LABELS ${ARG_LABELS})
    endif()
  endforeach()
endfunction()

# glowdeck_benchmark(<name> SOURCES ... DEPS ...): a Google Benchmark
# program; built with everything but a sanitizer build (nothing to
# measure there), run by hand (scripts/bench).
function(glowdeck_benchmark name)
  if(GLOWDECK_SANITIZE)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/companion/internal ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
  target_compile_options(${name} PRIVATE ${GLOWDECK_WARNINGS})
endfunction()

# glowdeck_program(<name> SOURCES ... DEPS ...): an executable.
function(glowdeck_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/companion/internal ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_options(${name} PRIVATE ${GLOWDECK_WARNINGS})
endfunction()

# glowdeck_fuzz(<name> SOURCES ... DEPS ...): a libFuzzer target, built into
# <build>/fuzzers/ only with GLOWDECK_FUZZ (scripts/fuzz); never a test.
function(glowdeck_fuzz name)
  if(NOT GLOWDECK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/companion/internal ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_options(${name} PRIVATE ${GLOWDECK_WARNINGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  add_dependencies(fuzzers ${name})
endfunction()

# The libraries target links, directly or through other targets, as the
# names given in target_link_libraries (targets and plain libraries).
function(glowdeck_link_closure target out)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue item)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    if(NOT TARGET ${item})
      continue()
    endif()
    get_target_property(imported ${item} IMPORTED)
    set(props INTERFACE_LINK_LIBRARIES)
    if(NOT imported)
      list(APPEND props LINK_LIBRARIES)
    endif()
    foreach(prop ${props})
      get_target_property(deps ${item} ${prop})
      if(deps)
        list(APPEND queue ${deps})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_ITEM seen ${target})
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# glowdeck_static_cxx_runtime(<program>): links libstdc++ and libgcc into the
# program, so its start maps and relocates neither. Only while nothing it
# links is a shared C++ library: one of those would bring the shared
# libstdc++ along and the program would hold two copies.
function(glowdeck_static_cxx_runtime program)
  glowdeck_link_closure(${program} linked)
  set(shared_cxx PkgConfig::HTTPLIB fmt::fmt GTest::gtest GTest::gmock benchmark::benchmark)
  foreach(lib ${shared_cxx})
    if(lib IN_LIST linked)
      message(STATUS "${program}: libstdc++ stays shared (${lib} is a shared C++ library)")
      return()
    endif()
  endforeach()
  target_link_options(${program} PRIVATE -static-libstdc++ -static-libgcc)
endfunction()
