# Debian's standard hardening, the flags `DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags`
# gives on Debian 12: the host parses what web pages send, so a stack overflow must abort, a
# format string must be a literal, and the relocations and GOT must be read-only once loaded.
# Every target of a normal build gets them, so the tests exercise what the package ships; the
# sanitizer and fuzz builds bring their own instrumentation instead.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
# glibc's checked functions need the optimiser; a Debug build would only get a warning.
add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
add_link_options(LINKER:-z,relro LINKER:-z,now)
