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

# A fuzzing build instruments the libraries too: coverage feedback from the parsers themselves, not the
# harness alone, and the same sanitizers. It reaches every target that links a library, so the
# sanitizer runtimes come along at link time; the harnesses add -fsanitize=fuzzer themselves.
include(CMakeDependentOption)
cmake_dependent_option(QUILLBY_FUZZ_INSTRUMENT "Instrument the libraries for the fuzz targets" ON
  "QUILLBY_BUILD_FUZZERS" OFF)
if(QUILLBY_BUILD_FUZZERS AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "QUILLBY_BUILD_FUZZERS needs clang (libFuzzer): configure with CXX=clang++ or the fuzz preset")
endif()
add_library(quillby_instrument INTERFACE)
if(QUILLBY_FUZZ_INSTRUMENT)
  target_compile_options(quillby_instrument INTERFACE -fsanitize=fuzzer-no-link,address,undefined)
  target_link_options(quillby_instrument INTERFACE -fsanitize=address,undefined)
endif()
