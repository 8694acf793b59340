/* The test hooks of the library: the seams of the POSIX platform layer, through which a test
 * controls time and makes platform calls fail, and the hooks of the units above it. Only the
 * tests include this header, and the files that define what it declares. The hooks exist only
 * in builds with KARVON_TEST_SEAMS defined (the static library the native tests link), so the
 * shared library pays nothing for them. The header lives at the bottom of the include graph,
 * beside the platform layer, so that every unit can define its hooks against it. */
#ifndef KARVON_PLATFORM_TEST_HOOKS_H
#define KARVON_PLATFORM_TEST_HOOKS_H

#include <stdint.h>

#include "platform/win32.h"

/* ==== The POSIX platform layer (platform/posix/) ==================================== */

#ifdef __cplusplus
extern "C" {
#endif

/* The kinds of call a failure can be injected into. */
typedef enum seam_call {
  SEAM_CREATE_SEMAPHORE,
  SEAM_RELEASE_SEMAPHORE,
  SEAM_WAIT,
  SEAM_CREATE_TIMER,
  SEAM_SET_TIMER,
  SEAM_CREATE_THREAD,
  SEAM_HEAP_ALLOC,
  SEAM_WRITE_FILE, /* karvon_write_file; its error is an errno value, e.g. ENOSPC */
  SEAM_CALL_KINDS
} seam_call;

/* Makes call number `skip` + 1 (from now on) of the given kind fail with `error` as its
 * GetLastError code; skip 0 is the very next call. One pending failure per kind. */
void seam_fail_call(seam_call kind, unsigned skip, DWORD error);
/* Drops every pending failure. */
void seam_clear_failures(void);

/* Replaces the wall clock that _ftime reads: milliseconds since 1970. */
void seam_set_wall_clock_ms(int64_t ms_since_epoch);
void seam_advance_wall_clock_ms(int64_t delta_ms);
/* Back to the real clock. */
void seam_use_real_wall_clock(void);

/* Moves the monotonic clock that timers and timed waits run on forward by `delta_ms` (> 0;
 * it never goes back). Waits already pending see the new time at once, so a test can make a
 * timer expire, or let periods pass unseen, without waiting for them. */
void seam_advance_monotonic_ms(int64_t delta_ms);

/* How SetWaitableTimer was last called successfully (on any timer). */
typedef struct seam_timer_arming {
  uint64_t count;    /* successful SetWaitableTimer calls since load */
  int64_t due_100ns; /* the due time as passed */
  LONG period_ms;    /* the period as passed */
} seam_timer_arming;
seam_timer_arming seam_last_timer_arming(void);

/* Blocks until at least `count` threads are inside a wait on `handle` (each has taken its
 * deadline by then). FALSE when the handle is unknown or gets closed first. Lets a test act on
 * a thread once it is blocked, without sleeping. */
BOOL seam_wait_for_waiters(HANDLE handle, unsigned count);

/* Number of handles currently open, of any kind (for leak checks). */
unsigned seam_open_handles(void);

#ifdef __cplusplus
}
#endif

/* ==== The units above it ============================================================ */

#if defined(KARVON_TEST_SEAMS) && defined(__cplusplus)
/* The retain file (runtime/retain.cpp): called on the saving thread after every save that
 * completed, once it is on stable storage; lets a crash test know which saves it may expect
 * to find after a kill. A save the writer made passes the bytes of its data area; a
 * synchronous one passes null and 0. */
extern void (*retain_save_completed)(const void *data, uint32_t size);

/* The Python bridge (python/py_ext.cpp): what its initialisation returns, so that tests can
 * see startPLC handle a failure. */
extern int py_ext_init_result;
#endif

#endif /* KARVON_PLATFORM_TEST_HOOKS_H */
