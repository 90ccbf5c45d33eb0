# The Chromium extension's identity. Chromium names an extension by an ID derived from its public
# key (packaging/crx3.py); the native messaging manifests allow only that ID, so every place that
# names it takes it from here.
#
# TESSORA_EXTENSION_KEY names the RSA private key the package's CRX is signed with. It is never
# kept in the repository: a release build names the project's key file, the tests a throwaway
# one (Makefile). Without it the package carries no CRX, and the ID is the one of the public key
# in browser/extension/manifest.json, which the unpacked extension of a checkout has.
set(TESSORA_EXTENSION_KEY "" CACHE FILEPATH
    "RSA private key (PEM) the Chromium extension's CRX is signed with; empty: no CRX")
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(tessora_extension_identity out_id out_public)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/packaging/crx3.py id ${ARGN}
                  OUTPUT_VARIABLE output RESULT_VARIABLE result OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cannot read the extension's key (${ARGN})")
  endif()
  string(REPLACE " " ";" output "${output}")
  list(GET output 0 id)
  list(GET output 1 public)
  set(${out_id} ${id} PARENT_SCOPE)
  set(${out_public} ${public} PARENT_SCOPE)
endfunction()

tessora_extension_identity(TESSORA_EXTENSION_SOURCE_ID source_public
                           --manifest ${PROJECT_SOURCE_DIR}/browser/extension/manifest.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/browser/extension/manifest.json)
if(TESSORA_EXTENSION_KEY)
  if(NOT EXISTS ${TESSORA_EXTENSION_KEY})
    message(FATAL_ERROR "TESSORA_EXTENSION_KEY: no file ${TESSORA_EXTENSION_KEY}")
  endif()
  tessora_extension_identity(TESSORA_EXTENSION_ID TESSORA_EXTENSION_PUBLIC_KEY
                             --key ${TESSORA_EXTENSION_KEY})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TESSORA_EXTENSION_KEY})
else()
  set(TESSORA_EXTENSION_ID ${TESSORA_EXTENSION_SOURCE_ID})
  set(TESSORA_EXTENSION_PUBLIC_KEY ${source_public})
endif()
message(STATUS "Chromium extension ID: ${TESSORA_EXTENSION_ID}")
