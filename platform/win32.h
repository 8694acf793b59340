/* The Win32 subset the runtime is written against.
 *
 * On Windows this is just the real headers. Elsewhere it declares exactly the calls the
 * runtime uses, implemented in platform/posix/win32_posix.cpp with the Win32 semantics the
 * runtime relies on. Return convention as on Win32: a handle or TRUE on success, NULL or FALSE
 * on failure, with the reason in the calling thread's GetLastError() code (Win32 numbers).
 * The POSIX side only reports what happened; it takes no decisions of its own.
 */
#ifndef KARVON_PLATFORM_WIN32_H
#define KARVON_PLATFORM_WIN32_H

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <io.h>
#include <mmsystem.h>
#include <stdio.h>
#include <sys/timeb.h>

/* The one call of the subset that is not Windows' own (declared, with its contract, in the
 * POSIX part below). Windows commits a directory's entries through the file system's journal
 * and has no call to force them out: nothing to do. */
static inline int karvon_commit_directory(const char *path) {
  (void)path;
  return 0;
}

#else /* POSIX */

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WINAPI

typedef void *HANDLE;
typedef void *LPVOID;
typedef int BOOL;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int64_t LONGLONG;
typedef unsigned int UINT;
typedef UINT MMRESULT;
typedef const char *LPCSTR;
typedef LONG *LPLONG;
typedef DWORD *LPDWORD;
typedef size_t SIZE_T;

typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

/* The error codes the runtime can meet and print. */
#define ERROR_SUCCESS 0u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_OUTOFMEMORY 14u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_TOO_MANY_POSTS 298u

#define TIMERR_NOERROR 0u
#define TIMERR_NOCANDO 97u

typedef DWORD(WINAPI *LPTHREAD_START_ROUTINE)(LPVOID);
typedef void(WINAPI *PTIMERAPCROUTINE)(LPVOID, DWORD, DWORD);

/* A process-local mutual-exclusion lock. Opaque storage, large enough for a pthread mutex. */
typedef struct _CRITICAL_SECTION {
  alignas(16) unsigned char opaque[64];
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

/* Semaphores: counting, without owner; a release that would pass the maximum fails with
 * ERROR_TOO_MANY_POSTS and changes nothing. */
HANDLE CreateSemaphoreA(void *attributes, LONG initial_count, LONG maximum_count, LPCSTR name);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LPLONG previous_count);

/* Waits on a semaphore, a waitable timer or a thread (signalled once it has ended).
 * Timeout in milliseconds: 0 tries, INFINITE waits as long as needed. Closing a handle that a
 * thread waits on ends that wait with WAIT_FAILED (ERROR_INVALID_HANDLE) at once. */
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

/* Waitable timer. Due time: negative is relative in 100-ns units, zero fires at once, positive
 * is absolute wall-clock time in 100-ns units since 1601. Period in milliseconds, 0 for a
 * single expiry. Deadlines are kept on the monotonic clock, each one period after the last, so
 * the period does not drift; expiries that pass unseen collapse into one signalled state. An
 * auto-reset timer is reset by the wait that it releases. Re-arming applies to a wait already
 * pending. */
HANDLE CreateWaitableTimerA(void *attributes, BOOL manual_reset, LPCSTR name);
BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER *due_time, LONG period,
                      PTIMERAPCROUTINE completion, LPVOID completion_arg, BOOL resume);

HANDLE CreateThread(void *attributes, SIZE_T stack_size, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creation_flags, LPDWORD thread_id);
BOOL SwitchToThread(void);

/* Closing invalidates the handle value for good: it is never handed out again. The POSIX side
 * holds up to 4096 semaphores, timers and threads at once; a creation beyond that fails with
 * ERROR_NOT_ENOUGH_MEMORY. */
BOOL CloseHandle(HANDLE handle);
DWORD GetLastError(void);
void SetLastError(DWORD code);

void InitializeCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

/* One hardware compare-exchange with a full barrier; returns the previous value. */
LONG InterlockedCompareExchange(LONG volatile *destination, LONG exchange, LONG comparand);

/* Process heap, for the few heap blocks the runtime owns. */
HANDLE GetProcessHeap(void);
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID block);

/* Lowers the calling thread's timer slack to the minimum; threads created later inherit it.
 * timeEndPeriod gives the request back (the calling thread's slack returns to the default). */
MMRESULT timeBeginPeriod(UINT period_ms);
MMRESULT timeEndPeriod(UINT period_ms);

/* The monotonic clock that timers and timed waits run on: a count that never goes back, whatever
 * the wall clock does, and its frequency in counts per second. Both always succeed. */
BOOL QueryPerformanceCounter(LARGE_INTEGER *count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER *frequency);

/* The C library's millisecond wall clock. */
struct _timeb {
  time_t time;
  unsigned short millitm;
  short timezone;
  short dstflag;
};
void _ftime(struct _timeb *out);

/* Durability, as the C library offers it on Windows: _commit pushes what has been written to
 * the file behind descriptor `fd` (flush a stream before) to stable storage, and returns 0 on
 * success; _fileno gives a stream's descriptor. */
int _fileno(FILE *stream);
int _commit(int fd);
/* Not a Win32 call: makes the entries of the directory at `path` (a rename into it, a file
 * created in it) durable, as _commit does for a file's bytes; 0 on success. A file system that
 * cannot sync a directory keeps its entries as durable as it makes them: that counts as
 * success. On Windows it does nothing and succeeds. */
int karvon_commit_directory(const char *path);

#ifdef __cplusplus
}
#endif

#endif /* _WIN32 */

#endif /* KARVON_PLATFORM_WIN32_H */
