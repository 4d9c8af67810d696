# Where an installed Quillby keeps its parts. On Windows everything sits in one program folder; elsewhere
# the usual Unix tree under the prefix: the program in bin/, its extraction helper in libexec/quillby/,
# its data in share/quillby/. The programs find the helper and the data relative to their own folder, so
# no prefix is compiled in and the tree can be installed anywhere.
include(GNUInstallDirs)
if(WIN32)
  set(QUILLBY_INSTALL_BINDIR .)
  set(QUILLBY_INSTALL_HELPERDIR .)
  set(QUILLBY_INSTALL_DATADIR .)
else()
  set(QUILLBY_INSTALL_BINDIR ${CMAKE_INSTALL_BINDIR})
  set(QUILLBY_INSTALL_HELPERDIR ${CMAKE_INSTALL_LIBEXECDIR}/quillby)
  set(QUILLBY_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/quillby)
endif()

function(_quillby_relative_to_bin out dir)
  cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX} OUTPUT_VARIABLE full)
  cmake_path(ABSOLUTE_PATH QUILLBY_INSTALL_BINDIR BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX} OUTPUT_VARIABLE bin)
  file(RELATIVE_PATH relative ${bin} ${full})
  if(relative STREQUAL "")
    set(relative .)
  endif()
  set(${out} ${relative} PARENT_SCOPE)
endfunction()
# From the program's folder: "../libexec/quillby" and "../share/quillby" in the Unix tree.
_quillby_relative_to_bin(QUILLBY_HELPER_FROM_BIN ${QUILLBY_INSTALL_HELPERDIR})
_quillby_relative_to_bin(QUILLBY_DATA_FROM_BIN ${QUILLBY_INSTALL_DATADIR})
