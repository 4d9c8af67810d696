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
