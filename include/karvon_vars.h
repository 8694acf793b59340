/* The variables file: what a build writes beside a PLC library (NAME.vars beside NAME.so or
 * NAME.dll) so that a host can name the library's variables, give the program its identity and
 * tell that the file belongs to that very library. Text, one item a line; '#' starts a comment
 * that runs to the end of the line. Lines, in this order:
 *
 *   id HEX                  the program's build identifier, 32 upper-case hexadecimal digits: a
 *                           host points PLC_ID at it, so a retain file is restored only into a
 *                           program of the same layout. karvon-stc computes it over the layout
 *                           (every row's path, type name and code and retained flag, every
 *                           task's interval and priority and the instances it runs), so a rebuild
 *                           of an unchanged layout keeps it and any change gives a new one.
 *   enum NAME A B C ...     an enumeration's names in order (A is 0)
 *   ROW PATH CODE [TYPE [inner]] [at ADDRESS]
 *                           one variable: its row of the debug variable table, its path from
 *                           the configuration, its type code, the IEC type's name, "inner"
 *                           for a cell inside a block that is none of its inputs or outputs,
 *                           and for a located variable its place in the process image
 *                           (karvon_io.h) as "at %IX0.3", "at %QW12" (an older build wrote no
 *                           address)
 *   seal LIBRARY HEX        the last lines, one for each library the file belongs to, written
 *                           by the build after linking: the library's file name, then 16
 *                           upper-case hexadecimal digits of karvon_fnv1a64() from
 *                           KARVON_FNV_OFFSET over the library file's bytes followed by every
 *                           byte of this file before the first seal line
 *                           (karvon_vars_seal_start()). A program built for both targets into
 *                           one directory has a line for its .so and one for its .dll; a
 *                           build replaces the line of its own library and drops the others
 *                           when the rows changed. An older build wrote one line "seal HEX".
 *
 * The seal ties the file to one link of the library: a file of another program, of an earlier
 * build of the same program, or one edited by hand is told apart from the library's own even
 * where its rows have the same types. A host accepts the file when one of its seals is the
 * digest of the library it loaded. Plain C, so that any host can check it. */
#ifndef KARVON_VARS_H
#define KARVON_VARS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 64-bit FNV-1a: a digest starts from KARVON_FNV_OFFSET and continues over more bytes when the
 * previous result is passed as `h`. */
#define KARVON_FNV_OFFSET 0xCBF29CE484222325ull
#define KARVON_FNV_PRIME 0x00000100000001B3ull

static inline uint64_t karvon_fnv1a64(uint64_t h, const void *data, size_t n) {
  const unsigned char *p = (const unsigned char *)data;
  size_t i;
  for (i = 0; i < n; i++) {
    h ^= p[i];
    h *= KARVON_FNV_PRIME;
  }
  return h;
}

/* The offset of the seal line in the text of a variables file (the first line that starts with
 * "seal" and a blank), or `n` when it has none: the seal covers the bytes before it. */
static inline size_t karvon_vars_seal_start(const char *text, size_t n) {
  size_t at = 0;
  while (at < n) {
    if (n - at > 5 && text[at] == 's' && text[at + 1] == 'e' && text[at + 2] == 'a' &&
        text[at + 3] == 'l' && (text[at + 4] == ' ' || text[at + 4] == '\t'))
      return at;
    while (at < n && text[at] != '\n')
      at++;
    at++;
  }
  return n;
}

/* `v` as 16 upper-case hexadecimal digits and a terminating zero. */
static inline void karvon_hex64(uint64_t v, char out[17]) {
  static const char digits[] = "0123456789ABCDEF";
  int i;
  for (i = 15; i >= 0; i--) {
    out[i] = digits[v & 15u];
    v >>= 4;
  }
  out[16] = '\0';
}

#ifdef __cplusplus
}
#endif

#endif /* KARVON_VARS_H */
