# The product's version is project()'s VERSION and nothing else. The host reports it through a
# generated header (common/Version.h); the files that cannot include it (the extension's
# manifests, the Debian changelog, the host's manual page) are checked against it here, so a
# release that changes one place and forgets another does not configure.
configure_file(${PROJECT_SOURCE_DIR}/common/Version.h.in
               ${PROJECT_BINARY_DIR}/generated/common/Version.h @ONLY)

foreach(entry
    "browser/extension/manifest.json|\"version\": \"([0-9.]+)\""
    "browser/extension/manifest.firefox.json|\"version\": \"([0-9.]+)\""
    "packaging/debian/changelog|^tessora \\(([0-9.]+)\\)"
    "packaging/man/tessora-host.1|\"tessora ([0-9.]+)\"")
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 file)
  list(GET fields 1 pattern)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/${file})
  file(STRINGS ${PROJECT_SOURCE_DIR}/${file} lines REGEX "${pattern}" LIMIT_COUNT 1)
  if(NOT lines MATCHES "${pattern}" OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "${file} does not give the version ${PROJECT_VERSION} of project()")
  endif()
endforeach()
