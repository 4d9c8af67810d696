# One INTERFACE target carries the language level, warnings and Qt string strictness for every target.
add_library(quillby_options INTERFACE)
target_compile_features(quillby_options INTERFACE cxx_std_20)
target_compile_definitions(quillby_options INTERFACE
  QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII QT_NO_CAST_FROM_BYTEARRAY QT_NO_URL_CAST_FROM_STRING
  QT_USE_QSTRINGBUILDER QT_NO_KEYWORDS)
if(MSVC)
  target_compile_options(quillby_options INTERFACE /W4 /utf-8 /permissive-)
  if(QUILLBY_WARNINGS_AS_ERRORS)
    target_compile_options(quillby_options INTERFACE /WX)
  endif()
else()
  target_compile_options(quillby_options INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  if(QUILLBY_WARNINGS_AS_ERRORS)
    target_compile_options(quillby_options INTERFACE -Werror)
  endif()
endif()

# Sanitizers and coverage reach every program through quillby_instrument: the libraries link it
# publicly, so a program built against them gets the runtimes at link time even without
# quillby_options, and quillby_options links it for the programs' own sources.
include(CMakeDependentOption)
add_library(quillby_instrument INTERFACE)
target_link_libraries(quillby_options INTERFACE quillby_instrument)

# AddressSanitizer and UBSan over everything built (the asan preset; the fuzz targets by default).
option(QUILLBY_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" ${QUILLBY_BUILD_FUZZERS})
if(QUILLBY_SANITIZE)
  if(MSVC)
    message(FATAL_ERROR "QUILLBY_SANITIZE needs gcc or clang")
  endif()
  target_compile_options(quillby_instrument INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(quillby_instrument INTERFACE -fsanitize=address,undefined)
  # The extraction helper counts its address-space limit from what the shadow memory already takes.
  target_compile_definitions(quillby_instrument INTERFACE QUILLBY_SANITIZED)
endif()

# A fuzzing build instruments the libraries too: coverage feedback from the parsers themselves, not the
# harness alone. The harnesses add -fsanitize=fuzzer themselves.
cmake_dependent_option(QUILLBY_FUZZ_INSTRUMENT "Instrument the libraries for the fuzz targets" ON
  "QUILLBY_BUILD_FUZZERS" OFF)
if(QUILLBY_BUILD_FUZZERS AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "QUILLBY_BUILD_FUZZERS needs clang (libFuzzer): configure with CXX=clang++ or the fuzz preset")
endif()
if(QUILLBY_FUZZ_INSTRUMENT)
  target_compile_options(quillby_instrument INTERFACE -fsanitize=fuzzer-no-link)
endif()
