/* karvon_io.h - the process image of a PLC library, as the host's I/O drivers see it.
 *
 * A program's located variables (`pump AT %QX0.0 : BOOL;`) live in three byte-addressed areas:
 * %I the inputs, %Q the outputs, %M the memory. In an area, %?Xn.b is bit b (0..7) of byte n,
 * %?Bn byte n, %?Wn bytes 2n..2n+1, %?Dn bytes 4n..4n+3 and %?Ln bytes 8n..8n+7; multi-byte
 * values lie little-endian, REAL and LREAL as IEEE 754 binary32 and binary64, a BOOL's bit as
 * its 0 or 1. An area holds at most 131072 bytes.
 *
 * Timing. At the start of every cycle the PLC thread takes the latest complete input image a
 * driver delivered (and the memory writes queued since the last cycle) and holds it for the
 * whole cycle; after the cycle it publishes %Q and %M as one consistent image. The PLC thread
 * never waits for a driver: the hand-over is a copy through a lock-free exchange. A forced
 * located variable keeps its forced value in the program and that value is what goes out.
 * At every start the published image is the initial values (%Q bytes and bits no variable
 * holds are 0); %M bytes no variable holds keep what a write put there until the next start.
 * An input image written while the PLC is stopped is the one its first cycle takes.
 *
 * These functions are exported only by a library whose program has located variables: a host
 * looks them up by name (dlsym, GetProcAddress) and has no I/O without them. Any host thread,
 * at any time, also while the PLC is stopped. The host serialises its drivers; writers that
 * still come at once take turns among themselves (the PLC thread never waits for them), and
 * any number of threads may read the outputs. Plain C, like karvon.h.
 */
#ifndef KARVON_IO_H
#define KARVON_IO_H

#include "karvon.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One located variable. */
typedef struct karvon_io_point {
  const char *path; /* its debug path as the variables file names it, e.g. "RES0.INSTANCE0.PUMP" */
  uint32_t offset;  /* byte offset in its area */
  uint8_t area;     /* 'I', 'Q' or 'M' */
  uint8_t size;     /* 'X', 'B', 'W', 'D' or 'L' */
  uint8_t bit;      /* 0..7 for 'X', else 0 */
  uint8_t type;     /* the karvon_type_code of its value (value form) */
} karvon_io_point;

/* The program's areas and points; the points in row order of the variables file. */
typedef struct karvon_io_layout {
  uint32_t input_bytes, output_bytes, memory_bytes; /* sizes of the %I, %Q and %M areas */
  uint32_t point_count;
  const karvon_io_point *points;
} karvon_io_layout;

/* The layout, fixed for the library's lifetime. */
KARVON_API const karvon_io_layout *GetIoLayout(void);

/* Drivers -> PLC: a complete input image of input_bytes bytes; the PLC takes the latest
 * complete one at the start of a cycle. Returns 0, or -1 when size differs from input_bytes. */
KARVON_API int WriteIoInputs(const uint8_t *image, uint32_t size);

/* Drivers -> PLC: `size` bytes at `offset` of %M (an HMI writing memory words), applied whole
 * at the start of the next cycle, in the order written. Up to KARVON_IO_MEMORY_QUEUE writes of
 * at most KARVON_IO_MEMORY_WRITE_MAX bytes each wait at once. Returns 0, or -1 when the bytes
 * do not lie inside the area, size is 0 or above the maximum, or the queue of pending writes
 * is full (then nothing of this write is applied). */
#define KARVON_IO_MEMORY_QUEUE 64
#define KARVON_IO_MEMORY_WRITE_MAX 256
KARVON_API int WriteIoMemory(uint32_t offset, const uint8_t *bytes, uint32_t size);

/* PLC -> drivers: copies the last image published, output_bytes of %Q followed by
 * memory_bytes of %M, into `image` (size must be their sum); *cycle (when cycle is not NULL)
 * gets the cycle it belongs to: the __tick of that cycle, counted on past 32 bits; the tick of
 * the start for the initial image a start publishes; 0 before any start. Returns 0, or -1 on a
 * size mismatch (then nothing is copied). */
KARVON_API int ReadIoOutputs(uint8_t *image, uint32_t size, uint64_t *cycle);

#ifdef __cplusplus
}
#endif

#endif /* KARVON_IO_H */
