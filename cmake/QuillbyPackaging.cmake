# Desktop integration and the Debian package (cpack -G DEB; scripts/package.sh runs the whole of it).
# The version everywhere is the project's.
if(WIN32)
  return()
endif()

set(QUILLBY_APP_ID ru.brantel.Quillby)
# No address is published that the publisher has not given: the page and the screenshot are named only
# when set, and the maintainer's address defaults to one under the reserved .invalid domain.
set(QUILLBY_HOMEPAGE "" CACHE STRING "The project's page, named in the package and the software centre when set")
set(QUILLBY_SCREENSHOT_URL "" CACHE STRING "The main window's screenshot for the software centre, shown when set")
set(QUILLBY_RELEASE_DATE "2026-12-21" CACHE STRING "Date of this version's release, for the software centre")
set(QUILLBY_MAINTAINER "Brantel <packages@quillby.invalid>" CACHE STRING "Maintainer of the Debian package")

set(QUILLBY_METAINFO_URL "")
if(QUILLBY_HOMEPAGE)
  set(QUILLBY_METAINFO_URL "<url type=\"homepage\">${QUILLBY_HOMEPAGE}</url>")
endif()
set(QUILLBY_METAINFO_SCREENSHOTS "")
if(QUILLBY_SCREENSHOT_URL)
  string(CONCAT QUILLBY_METAINFO_SCREENSHOTS
    "<screenshots>\n"
    "    <screenshot type=\"default\">\n"
    "      <caption>The Inbox with the attachments found and their suggested folders</caption>\n"
    "      <caption xml:lang=\"ru\">Входящие: найденные вложения и предложенные папки</caption>\n"
    "      <image>${QUILLBY_SCREENSHOT_URL}</image>\n"
    "    </screenshot>\n"
    "  </screenshots>")
endif()

set(_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(_generated ${PROJECT_BINARY_DIR}/packaging)
configure_file(${_packaging}/${QUILLBY_APP_ID}.metainfo.xml.in ${_generated}/${QUILLBY_APP_ID}.metainfo.xml @ONLY)
configure_file(${_packaging}/changelog.in ${_generated}/changelog @ONLY)

# Debian wants the changelog and the manual page compressed at the highest level, without a timestamp.
find_program(QUILLBY_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${_generated}/changelog.gz
  COMMAND ${QUILLBY_GZIP} -9nc ${_generated}/changelog > ${_generated}/changelog.gz
  DEPENDS ${_generated}/changelog VERBATIM)
add_custom_command(OUTPUT ${_generated}/quillby.1.gz
  COMMAND ${QUILLBY_GZIP} -9nc ${_packaging}/quillby.1 > ${_generated}/quillby.1.gz
  DEPENDS ${_packaging}/quillby.1 VERBATIM)
add_custom_target(quillby_package_docs ALL DEPENDS ${_generated}/changelog.gz ${_generated}/quillby.1.gz)

install(FILES ${_packaging}/${QUILLBY_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_generated}/${QUILLBY_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(DIRECTORY ${_packaging}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES ${_generated}/quillby.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_packaging}/copyright ${_generated}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillby)

set(CPACK_PACKAGE_NAME quillby)
set(CPACK_PACKAGE_VENDOR Brantel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${QUILLBY_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "files e-mail attachments into the right folders")
# Lines as they appear in the package's description: at most 80 characters.
set(CPACK_PACKAGE_DESCRIPTION
  "Quillby signs in to IMAP mailboxes over TLS, stages every named attachment
locally, opens archives, reads the text of PDF, Word, Excel, OpenDocument,
RTF, CSV and TXT files and of scans and faxes, guesses the document type,
number, date, amount and company, and lets user rules suggest a folder and
a file name. Nothing is filed without confirmation; every copy is logged and
can be undone. The interface is in Russian.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_NAME quillby)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(QUILLBY_HOMEPAGE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${QUILLBY_HOMEPAGE})
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded or run at run time, so dpkg-shlibdeps cannot see them: Qt's platform plugins, its TIFF reader
# and its Russian texts, the recognition data for Russian and English, the converter of Word and Excel
# 97-2003 files (catdoc, xls2csv), and the certificates that the IMAP and OAuth connections are checked
# against.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "qt6-qpa-plugins, qt6-image-formats-plugins, qt6-translations-l10n, tesseract-ocr-rus, tesseract-ocr-eng, catdoc, ca-certificates")
# Somewhere to keep the mailbox passwords (the Secret Service or KWallet).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_GENERATOR DEB)
include(CPack)
