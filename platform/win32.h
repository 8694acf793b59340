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

#include <errno.h>
#include <fcntl.h>
#include <sddl.h>
#include <string.h>

/* The calls of the subset that are not Windows' own (declared, with their contracts, in the
 * POSIX part below), over the Windows API. Windows commits a directory's entries through the
 * file system's journal and has no call to force them out: nothing to do. */
static inline int karvon_commit_directory(const char *path) {
  (void)path;
  return 0;
}

/* The C library's errno for the two failures a caller tells apart; 0 for the others, whose
 * reason stays in GetLastError() for karvon_failure_text. */
static inline void karvon_note_win32_failure(void) {
  DWORD code = GetLastError();
  errno = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS      ? EEXIST
          : code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ENOENT
                                                                         : 0;
}

/* A C stream over a file handle; the handle is closed when that fails. */
static inline FILE *karvon_stream_of(HANDLE file, int flags, const char *mode) {
  int fd = _open_osfhandle((intptr_t)file, flags | _O_BINARY);
  if (fd < 0) {
    CloseHandle(file);
    return NULL;
  }
  FILE *stream = _fdopen(fd, mode);
  if (stream == NULL)
    _close(fd);
  return stream;
}

/* The final path of the open handle (links resolved), as GetFinalPathNameByHandleA gives it;
 * FALSE when it does not fit. */
static inline BOOL karvon_final_path(HANDLE handle, char *out, DWORD size) {
  DWORD length = GetFinalPathNameByHandleA(handle, out, size, FILE_NAME_NORMALIZED);
  return length > 0 && length < size;
}

/* TRUE when the open file `file` is the entry `path` names in its directory, not one that a
 * link led to. Wine shows a Unix symbolic link as the file it points at, with no attribute that
 * tells, so the file's final path is held against its directory's final path and its name. */
static inline BOOL karvon_reached_directly(HANDLE file, const char *path) {
  const char *name = path;
  for (const char *p = path; *p != '\0'; p++)
    if (*p == '\\' || *p == '/' || *p == ':')
      name = p + 1;
  char directory[MAX_PATH];
  size_t length = (size_t)(name - path);
  if (length == 0)
    snprintf(directory, sizeof directory, ".");
  else if (length < sizeof directory)
    snprintf(directory, sizeof directory, "%.*s", (int)length, path);
  else
    return FALSE;
  HANDLE dir = CreateFileA(directory, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
  if (dir == INVALID_HANDLE_VALUE)
    return FALSE;
  char dir_final[2 * MAX_PATH], file_final[2 * MAX_PATH], expected[3 * MAX_PATH];
  BOOL known = karvon_final_path(dir, dir_final, sizeof dir_final) &&
               karvon_final_path(file, file_final, sizeof file_final);
  CloseHandle(dir);
  if (!known)
    return FALSE;
  size_t end = strlen(dir_final);
  snprintf(expected, sizeof expected, "%s%s%s", dir_final,
           end > 0 && dir_final[end - 1] == '\\' ? "" : "\\", name);
  return _stricmp(expected, file_final) == 0;
}

static inline FILE *karvon_open_regular(const char *path) {
  /* The reparse point itself, not what it points at: a link is then refused below. */
  HANDLE file =
      CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    karvon_note_win32_failure();
    return NULL;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      !karvon_reached_directly(file, path)) {
    CloseHandle(file);
    SetLastError(ERROR_FILE_NOT_FOUND);
    errno = ENOENT;
    return NULL;
  }
  return karvon_stream_of(file, _O_RDONLY, "rb");
}

/* A security descriptor that gives the account running this process full access to a file and
 * nobody else any, inherited from nothing; NULL when the account cannot be told (the file then
 * gets the directory's). The caller frees it with LocalFree. The account's SID rather than
 * OWNER RIGHTS: Wine turns only an account's entry into the Unix owner's permissions. */
static inline PSECURITY_DESCRIPTOR karvon_owner_only_descriptor(void) {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return NULL;
  union {
    TOKEN_USER user;
    char bytes[256];
  } info;
  DWORD length = 0;
  char *sid = NULL;
  PSECURITY_DESCRIPTOR descriptor = NULL;
  if (GetTokenInformation(token, TokenUser, &info, sizeof info, &length) &&
      ConvertSidToStringSidA(info.user.User.Sid, &sid)) {
    char sddl[256];
    snprintf(sddl, sizeof sddl, "D:P(A;;FA;;;%s)", sid);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor,
                                                              NULL))
      descriptor = NULL;
    LocalFree(sid);
  }
  CloseHandle(token);
  return descriptor;
}

static inline FILE *karvon_create_private(const char *path) {
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, NULL, FALSE};
  attributes.lpSecurityDescriptor = karvon_owner_only_descriptor();
  /* CREATE_NEW fails on any existing name, a link included, which it never follows. */
  HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE)
    karvon_note_win32_failure();
  if (attributes.lpSecurityDescriptor != NULL)
    LocalFree(attributes.lpSecurityDescriptor);
  if (file == INVALID_HANDLE_VALUE)
    return NULL;
  return karvon_stream_of(file, _O_RDWR, "w+b");
}

static inline int karvon_replace_file(const char *from, const char *to) {
  const DWORD special = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  DWORD source = GetFileAttributesA(from), target = GetFileAttributesA(to);
  if (source == INVALID_FILE_ATTRIBUTES || (source & special) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    errno = ENOENT;
    return -1;
  }
  /* MoveFileEx would put a file in a directory's place: refused, as rename does. */
  if (target != INVALID_FILE_ATTRIBUTES && (target & special) == FILE_ATTRIBUTE_DIRECTORY) {
    SetLastError(ERROR_ACCESS_DENIED);
    errno = 0;
    return -1;
  }
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  karvon_note_win32_failure();
  return -1;
}

static inline size_t karvon_write_file(const void *bytes, size_t count, FILE *stream) {
  return fwrite(bytes, 1, count, stream);
}

static inline void karvon_failure_text(char *out, size_t size) {
  if (size == 0)
    return;
  if (errno != 0) {
    snprintf(out, size, "%s", strerror(errno));
    return;
  }
  DWORD code = GetLastError();
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                                code, 0, out, (DWORD)size, NULL);
  /* Without the line break and full stop the message ends with. */
  while (length > 0 &&
         (out[length - 1] == '\n' || out[length - 1] == '\r' || out[length - 1] == '.'))
    out[--length] = '\0';
  if (length == 0)
    snprintf(out, size, "Windows error %lu", (unsigned long)code);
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

/* Not Win32 calls either: the retain files' rules, which no standard C call can express. A
 * name in the state directory may have been replaced by anyone who can write there, so these
 * never follow a symbolic link (on Windows: a reparse point).
 * karvon_open_regular opens `path` for reading ("rb") only when the name itself is a regular
 * file: a link, a directory, a FIFO or a device counts as no file (NULL, errno ENOENT). */
FILE *karvon_open_regular(const char *path);
/* Creates the file `path` for reading and writing ("w+b"), readable and writable by its owner
 * only (mode 0600), and fails (errno EEXIST) when the name exists in any form, a link
 * included. */
FILE *karvon_create_private(const char *path);
/* Gives the regular file `from` the name `to`, replacing what `to` names unless it is a
 * directory (a link is replaced itself, never its target); 0 on success, else -1. A `from` that
 * is not a regular file (missing, a link, a directory) counts as missing: errno ENOENT. */
int karvon_replace_file(const char *from, const char *to);
/* fwrite of `count` bytes; the test seams can make it fail as a full disk does. */
size_t karvon_write_file(const void *bytes, size_t count, FILE *stream);
/* Why the last failed file call of the calling thread (of these, or of the C library's
 * streams) failed, in the system's own words, e.g. "No space left on device"; always
 * terminated within `size`. */
void karvon_failure_text(char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* _WIN32 */

#endif /* KARVON_PLATFORM_WIN32_H */
