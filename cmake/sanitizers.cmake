# Sanitizer and fuzzing builds, each off by default and kept in a build directory
# of its own (scripts/test.sh uses build-asan for both).
#
# VESK_SANITIZE: AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer over
# every target; any undefined behaviour ends the process, so a test cannot pass over it.
# VESK_FUZZ: coverage for libFuzzer over every target and the fuzz/ executables; needs
# clang (Debian's clang and its libFuzzer runtime).
option(VESK_SANITIZE "build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(VESK_FUZZ "build the libFuzzer targets in fuzz/ (clang only)" OFF)

if(VESK_SANITIZE OR VESK_FUZZ)
  set(vesk_sanitizers -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${vesk_sanitizers})
  add_link_options(${vesk_sanitizers})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Line numbers in reports at a fraction of full debug information's compile time.
    add_compile_options(-gline-tables-only)
  else()
    add_compile_options(-g1)
  endif()
endif()

if(VESK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VESK_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # Coverage everywhere; only the fuzz executables link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
