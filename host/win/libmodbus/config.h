/* libmodbus's configuration for the mingw build (its autotools configure does not run there):
 * the headers mingw-w64 has; no accept4, byteswap.h, strlcpy or serial RS-485 ioctls. */
#ifndef KARVON_LIBMODBUS_CONFIG_H
#define KARVON_LIBMODBUS_CONFIG_H
#define HAVE_ERRNO_H 1
#define HAVE_FCNTL_H 1
#define HAVE_INTTYPES_H 1
#define HAVE_LIMITS_H 1
#define HAVE_STDINT_H 1
#define HAVE_STRING_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_UNISTD_H 1
#define HAVE_DECL_TIOCSRS485 0
#define HAVE_DECL_TIOCM_RTS 0
#endif
