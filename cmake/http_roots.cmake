# Embeds the public root certificates that the HTTPS client trusts. They are
# taken from the build machine's Mozilla bundle at configure time and linked
# into the executable, so the running program never reads a trust store of
# the system it runs on.

set(QUORVANE_HTTP_ROOTS_BUNDLE /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH
    "PEM bundle of the public root certificates built into the HTTPS client")
if(NOT EXISTS ${QUORVANE_HTTP_ROOTS_BUNDLE})
  message(FATAL_ERROR "The root certificate bundle ${QUORVANE_HTTP_ROOTS_BUNDLE} is missing "
                      "(install the ca-certificates package or set QUORVANE_HTTP_ROOTS_BUNDLE)")
endif()

# configure_file makes a changed bundle re-run the configuration.
set(QUORVANE_HTTP_ROOTS_PEM ${QUORVANE_GENERATED}/http_roots.pem)
configure_file(${QUORVANE_HTTP_ROOTS_BUNDLE} ${QUORVANE_HTTP_ROOTS_PEM} COPYONLY)

set(QUORVANE_HTTP_ROOTS_ASM ${QUORVANE_GENERATED}/http_roots.S)
file(WRITE ${QUORVANE_HTTP_ROOTS_ASM}.in
"    .section .rodata\n\
    .global quorvane_http_roots\n\
    .global quorvane_http_roots_end\n\
quorvane_http_roots:\n\
    .incbin \"${QUORVANE_HTTP_ROOTS_PEM}\"\n\
quorvane_http_roots_end:\n\
    .byte 0\n\
    .section .note.GNU-stack,\"\",@progbits\n")
configure_file(${QUORVANE_HTTP_ROOTS_ASM}.in ${QUORVANE_HTTP_ROOTS_ASM} COPYONLY)
# src/CMakeLists.txt links it into quorvane_platform and re-assembles it when
# the bundle changes.
