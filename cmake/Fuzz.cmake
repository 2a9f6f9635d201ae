# The fuzz build: every library instrumented for libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer, and tallyvet_fuzzer() for the targets in fuzz/. It needs clang
# with the compiler-rt fuzzer runtime; fuzz/run.sh configures it with the clang that
# scripts/setup.sh installs.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TALLYVET_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++-19)")
endif()
if(TALLYVET_SANITIZE)
  message(FATAL_ERROR "TALLYVET_FUZZ brings its own sanitizers; leave TALLYVET_SANITIZE off")
endif()

# Light optimisation, line tables for the sanitizers' stack traces, and no NDEBUG, whatever the
# build type says.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -gline-tables-only")
set(CMAKE_CXX_FLAGS_RELEASE "-O1 -gline-tables-only")
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)

# A libFuzzer target: tallyvet_fuzzer(NAME SOURCES ... DEPS ...), built as fuzz/<NAME>.
function(tallyvet_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests"
                                             "${PROJECT_SOURCE_DIR}/fuzz")
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
