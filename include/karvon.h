/* karvon.h - the interface of the soft-PLC application module, as a host sees it.
 *
 * The module is a shared library (a 32-bit Windows DLL on the target, a shared object on
 * Linux) that carries one compiled IEC 61131-3 application and the runtime that runs it on a
 * thread of its own. A host loads it, points PLC_ID at the application's build identifier,
 * calls startPLC, and from then on deals with it only through the functions and data below
 * and those every application defines, declared in karvon_app.h (included at the end).
 *
 * Threads. Three kinds of thread enter the library:
 *   - host threads: startPLC/stopPLC, the debugger, the log and align_tick;
 *   - the PLC thread, created by startPLC: runs one scan cycle per timer period and never
 *     waits for another thread;
 *   - the host's Python thread: loops on PythonIterator.
 * While values are retained, the library also runs a retain writer thread of its own, from
 * startPLC to stopPLC, which writes the retain files off the PLC thread.
 * startPLC and stopPLC must not run at the same time.
 *
 * Plain C; compiles with a C or a C++ compiler. All functions use the C calling convention
 * and are exported under these undecorated names.
 */
#ifndef KARVON_H
#define KARVON_H

#include <stdint.h>
#include <stdio.h>

#if defined(KARVON_BUILD)
#include "platform/win32.h"
#endif

#if defined(_WIN32)
#if defined(KARVON_BUILD)
#define KARVON_API __declspec(dllexport)
#elif defined(KARVON_DLLIMPORT)
#define KARVON_API __declspec(dllimport)
#else
#define KARVON_API
#endif
#elif defined(KARVON_BUILD)
#define KARVON_API __attribute__((visibility("default")))
#else
#define KARVON_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ==== Shared types ======================================================================= */

/* A Win32-style handle (semaphore, timer or thread). */
typedef void *karvon_handle;

/* An IEC BOOL: one byte, 0 is FALSE, anything else TRUE; computed BOOLs are 0 or 1. */
typedef uint8_t IEC_BOOL;

/* Absolute wall-clock time: seconds since 1970-01-01 UTC and nanoseconds within the second.
 * The library's clock has millisecond resolution: nanoseconds is a multiple of 1000000. */
typedef struct PLC_Timespec {
  int32_t seconds;
  int32_t nanoseconds;
} PLC_Timespec;

/* The C library's millisecond clock record (what _ftime fills in) and the process-local lock
 * behind the 64-bit compare-exchange. Opaque to the host. */
#if defined(KARVON_BUILD)
typedef struct _timeb karvon_timeb;
typedef CRITICAL_SECTION karvon_critical_section;
#else
typedef struct karvon_timeb karvon_timeb;
typedef struct karvon_critical_section karvon_critical_section;
#endif

/* ==== Lifecycle and scan cycle =========================================================== */

/* Build identifier of the application: a text of hexadecimal digits, or NULL. Set it before
 * startPLC; the library reads it (retain file header) and never writes it. */
extern KARVON_API const char *PLC_ID;

/* The tick period common_ticktime__, which a host may write before startPLC, and
 * greatest_tick_count__ are the application's own: see karvon_app.h. */

/* Cycle counter: raised by one at the start of every cycle, so the first cycle after load runs
 * with tick 1. Written by the PLC thread only; never reset by stop and start. */
extern KARVON_API uint32_t __tick;
/* Wall-clock stamp of the running cycle, taken at its start. */
extern KARVON_API PLC_Timespec __CURRENT_TIME;
/* 1 from the moment the PLC thread saw the stop until it starts again; 0 while it runs. */
extern KARVON_API int32_t PLC_shutdown;
/* Handles of the periodic timer and of the PLC thread: null before the first start and again
 * once stopPLC has closed them. */
extern KARVON_API karvon_handle PLC_timer;
extern KARVON_API karvon_handle PLC_thread;
/* The latest clock reading taken by PLC_GetTime. */
extern KARVON_API karvon_timeb timetmp;

/* Brings the runtime up: sets the numeric locale to "C", creates the four semaphores, raises
 * the system timer resolution to 1 ms, creates the periodic timer, initialises the
 * application, the debugger, the retained variables (the retain file check and restore) and
 * the Python bridge, arms the timer with common_ticktime__ and starts the PLC thread.
 * Returns 0 when the runtime runs, 1 on failure. A failure to create a semaphore or the timer
 * prints "startPLC CreateSemaphore <name> error: <code>" or "CreateWaitableTimer failed
 * (<code>)" on standard output; what was created before stays open, the handles not reached
 * are null, until stopPLC takes it down (or the next startPLC does, before it starts afresh,
 * so a failed start followed by another start leaks nothing).
 * Called while the runtime is already running, it starts nothing and returns 1: the running
 * PLC, its thread and its handles are left as they are. The same holds after the PLC thread
 * ended on its own (a failed timer wait) until stopPLC has run.
 * argc/argv are handed to the Python bridge's initialisation and not used otherwise. */
KARVON_API int startPLC(int argc, char **argv);

/* Takes the runtime down: wakes the PLC thread at once (it does not wait for the next period),
 * lets it run exactly one final cycle with PLC_shutdown = 1 (which saves retained values),
 * waits for it, and gives the 1 ms timer resolution back. Then every host thread waiting in
 * the library is released: in GetDebugData/WaitDebugData (result 0, data size 0), in
 * suspendDebug, LockPython, WaitPythonCommands (non-zero) and so PythonIterator (NULL); a call
 * of those made once the stop has begun fails at once. The semaphores, the timer and the
 * thread handle are closed only once no host thread is inside a call that uses them, and all
 * six handle globals are null afterwards, so every later call fails at once as before the
 * first start. Should a thread not leave within 5 s, the stop logs "stopPLC: a host thread is
 * still inside the library, its semaphores are left open" at level 0 and leaves the
 * semaphores open rather than close them under it.
 * After a failed start it closes exactly what that start created. Returns the outcome of
 * closing the thread handle: non-zero on success, 0 when there was no thread (nothing
 * started, or the start failed). */
KARVON_API int stopPLC(void);

/* The PLC thread's body: runs cycles until the stop (or a failed timer wait), then one final
 * cycle. A timer wait that fails without a stop logs "PLC timer wait failed (<code>): the PLC
 * thread ends" at level 0; the thread then runs its final cycle and ends, and the runtime
 * starts again after stopPLC. Returns 1. The argument is not used. Hosts do not call it. */
KARVON_API int PlcLoop(void *unused);
/* One scan cycle: stamps __CURRENT_TIME, then __run(). */
KARVON_API void PLC_timer_notify(void);
/* The scan step: advance __tick, try the Python lock, run the configuration, publish debug
 * data, save retained values when a save is due, wake the Python thread if work was queued. */
KARVON_API void __run(void);
/* Initialisation sequence of startPLC; returns the Python bridge's result (0 on success). */
KARVON_API int __init(int argc, char **argv);
/* Clean-up sequence of stopPLC. */
KARVON_API void __cleanup(void);

/* Reads the millisecond wall clock into *out from one single reading, also with concurrent
 * callers. Any thread. */
KARVON_API void PLC_GetTime(PLC_Timespec *out);
/* Arms the periodic timer: first expiry `next` ns from now (below 100 ns, zero or negative:
 * at once), then every `period` ns truncated to whole milliseconds (at least 1 ms). A failure
 * prints "SetWaitableTimer failed (<code>)" and leaves the earlier arming in force. From the
 * moment a stop begins until stopPLC returns it arms nothing (so it never puts off the stop or
 * reaches a closed timer), nor while PLC_timer is null; after the stop it arms whatever timer
 * PLC_timer holds again. */
KARVON_API void PLC_SetTimer(int64_t next, uint64_t period);
/* Returns PLC_shutdown: 1 during the final cycle, which the retain logic takes as a request to
 * save at once. */
KARVON_API int ForceSaveRetainReq(void);

/* ==== Synchronisation services =========================================================== */

/* The four semaphores (maximum count 1), created by startPLC, closed by stopPLC (null
 * before the first start and after a stop). */
extern KARVON_API karvon_handle debug_sem;       /* the debug section, initially free */
extern KARVON_API karvon_handle debug_wait_sem;  /* debug data ready, initially taken */
extern KARVON_API karvon_handle python_sem;      /* the Python lock, initially free */
extern KARVON_API karvon_handle python_wait_sem; /* wakes the Python thread, initially taken */
/* Debugging enabled (0 or 1); set through suspendDebug/resumeDebug. */
extern KARVON_API uint8_t __DEBUG;

/* Wait outcomes are 0 when the semaphore was obtained and non-zero when the wait failed (a
 * null or closed handle); release outcomes are non-zero when the count was raised, 0 when it
 * was already 1 or the handle is bad. Before startPLC and after stopPLC every call below works
 * on null handles: waits fail at once, gives fail, tries return 0. For what a stop does to a
 * thread waiting in one of them, see stopPLC. */

/* PLC thread: enters the debug section when it is free and debugging is on (returns 1; leave
 * it with LeaveDebugSection), else 0. Never waits. */
KARVON_API int TryEnterDebugSection(void);
KARVON_API int LeaveDebugSection(void);
/* Host: waits for the debug section. disable = 0 switches debugging on and keeps the section
 * held until resumeDebug (register variables meanwhile); non-zero switches debugging off and
 * frees the section at once. Returns 0 when the section was obtained; non-zero when the wait
 * failed (no runtime, or a stop released it): then the caller holds nothing and __DEBUG is
 * unchanged. Do not wait in GetDebugData while holding it. */
KARVON_API int suspendDebug(int disable);
/* Host: switches debugging on and gives the debug section back. */
KARVON_API int resumeDebug(void);
/* Stores __tick as the debug tick and signals debug_wait_sem. */
KARVON_API int InitiateDebugTransfer(void);
/* Host: waits for the debug-data signal, then stores the debug tick through `tick` (also when
 * the wait failed). Returns 0 when signalled, 1 when the wait failed. */
KARVON_API int WaitDebugData(uint32_t *tick);

/* The Python lock and the Python thread's wake-up. */
KARVON_API int TryLockPython(void);
KARVON_API int LockPython(void);
KARVON_API int UnLockPython(void);
KARVON_API int WaitPythonCommands(void);
KARVON_API int UnBlockPythonCommands(void);

/* RT-to-nRT signals: one-count semaphores for the host; nothing inside the library uses them.
 * A new signal is free: its first wait returns at once. Failures to create one are logged at
 * level 0 and give NULL, with nothing left allocated. A NULL signal is accepted: its wait
 * fails, its unblock reports 0, deleting it does nothing. */
typedef struct RT_to_nRT_signal {
  karvon_handle sem;
} RT_to_nRT_signal;
KARVON_API void *create_RT_to_nRT_signal(char *name);
KARVON_API void delete_RT_to_nRT_signal(void *signal);
KARVON_API int wait_RT_to_nRT_signal(void *signal);
KARVON_API int unblock_RT_to_nRT_signal(void *signal);
/* Yields the rest of the time slice; non-zero when another thread ran. */
KARVON_API int nRT_reschedule(void);

/* Compare-exchange: if *atomic equals `compared`, store `exchange`; returns the previous value
 * in every case. The 32-bit one is a single hardware instruction with a full barrier. The
 * 64-bit one runs under the lock Atomic64CS and is indivisible only with respect to other
 * AtomicCompareExchange64 calls; on an 8-aligned word it stores the new value in one piece,
 * with release ordering, for threads that load the word directly. Any thread. */
KARVON_API int32_t AtomicCompareExchange(int32_t *atomic, int32_t compared, int32_t exchange);
KARVON_API int64_t AtomicCompareExchange64(int64_t *atomic, int64_t compared, int64_t exchange);
extern KARVON_API karvon_critical_section Atomic64CS;

/* ==== Tick alignment ===================================================================== */

/* Call at each instant of an outside periodic clock, from one host thread, while the runtime
 * runs. Negative: a calibration call (the period is measured by counting calls). 0 or more:
 * ends a running calibration and re-arms the PLC timer so that a tick falls phase_percent per
 * cent of the shorter period before the sync instant. Before any calibration it does nothing;
 * a calibration that measured no time (Tsync <= 0) returns to the idle state. Without a
 * running PLC it re-arms nothing (calibration calls still count).
 * A measured period of more than a day, or of more than 2^31 ticks, spanned a step of the wall
 * clock: nothing is armed and a new calibration starts at that call (the next call ends it).
 * The first expiry is never armed further ahead than one corrected period, also when the
 * running cycle's stamp lies after the call; a tick period above the timer's longest
 * (0x7FFFFFFF ms) is aligned as that longest one.
 * With an outside period shorter than a tick only the first call in each tick re-arms. A phase
 * so large that the corrected period would be zero or less arms the shortest period, 1 ms.
 * Choose a phase that puts the tick clearly before the call (a few per cent): with phase 0 a
 * call that comes a little before its tick re-arms the timer away from it. */
KARVON_API void align_tick(int phase_percent);

/* ==== Log ================================================================================ */

/* Four rings of 16384 bytes, one per level 0 (most severe) to 3. Each message is stored as its
 * bytes followed by this 20-byte little-endian trailer; records wrap at the ring's end and the
 * split may fall anywhere. */
typedef struct LogTrailer {
  uint32_t message_index; /* 0 for the first message after load or ResetLogCount, then 1, 2... */
  uint32_t message_size;  /* message bytes stored before the trailer */
  uint32_t tick;          /* __tick when written */
  PLC_Timespec time;      /* PLC_GetTime when written */
} LogTrailer;

#define LOG_LEVELS 4
#define LOG_BUFFER_SIZE 16384
#define LOG_MAX_MESSAGE_SIZE 16363

/* Any thread, without a lock. Stores `size` opaque bytes at `level`. Returns 1 when stored, 0
 * when refused: a message above 16363 bytes is refused and the 32-byte text "Logging error :
 * message too big" (with its zero byte) is logged at level 0 instead; a level above 3 is
 * refused and nothing is stored. */
KARVON_API int LogMessage(uint8_t level, char *buf, uint32_t size);
/* Messages written at `level` since load or reset: their indices are 0 to count - 1, of which
 * the ring holds only the newest. 0 for a level above 3. */
KARVON_API uint32_t GetLogCount(uint8_t level);
/* Copies at most max_size bytes of message `index` into buf (no zero byte added) and its tick
 * and time into the outputs; buf and any output may be NULL to skip it. Returns the message's
 * full size (more than max_size when the copy was cut short), or 0 when the message is not
 * held (never written, overwritten even in part, overwritten while it was being copied, still
 * being written, a level above 3): then nothing is written. An empty message also returns 0
 * but sets the outputs. A message is held, whole, while the records written after it (bytes
 * plus 20 each) total at most 16364 bytes minus its size. A message being written hides only
 * itself, not the older ones. What is returned is always the message written under that index
 * since the last ResetLogCount, never one from before it. Each call costs the same whatever
 * the index, so reading a level oldest to newest costs one lookup per message. */
KARVON_API uint32_t GetLogMessage(uint8_t level, uint32_t index, char *buf, uint32_t max_size,
                                  uint32_t *tick, int32_t *tv_sec, int32_t *tv_nsec);
/* Empties all four rings. */
KARVON_API void ResetLogCount(void);

/* ==== Retain file ======================================================================== */

/* "retain_buffer_file" and its backup "retain_buffer_file.bak" in the working directory.
 * Format, integers unsigned 32-bit little-endian:
 *   0        4   retain size R
 *   4        4   hash size H
 *   8        H   build-identifier bytes (PLC_ID read as pairs of hex digits)
 *   8+H      R   retained data area
 *   8+H+R    4   CRC-32 (reflected, polynomial 0xEDB88320, preset and final inversion) of
 *                every byte before it
 * A file is accepted when the CRC-32 of the whole file is 0x2144DF1C, H and the identifier
 * bytes equal the running build's, and its data area is the build's: the stored R equals the
 * build's retain size and the file is exactly 12 + H + R bytes long (a file of another layout
 * is invalid even with a right CRC and identifier); the main file is tried first, then the
 * backup.
 * Saves: at most one per second (more than 1.0 s after the last, on the monotonic clock of
 * QueryPerformanceCounter, so setting the wall clock back or forward changes nothing) and
 * always in the final cycle before a stop, in the scan cycle after __publish_debug. While the
 * runtime runs, that bracket only copies the values into an image on the PLC thread and wakes a
 * writer thread of the library, which writes the files; a save that comes due while the
 * previous one is still being written replaces the image still waiting, so the newest is
 * written next. stopPLC returns once the final save is on disk. Called while the runtime is
 * stopped, the bracket writes the files itself before it returns. At every instant
 * one of the two files holds a complete save, the newest or the one before: a save writes
 * "retain_buffer_file.tmp", created anew with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600 (on
 * Windows CREATE_NEW, owner only), flushes and syncs it, then moves the main file to the backup
 * name when that main file is complete and renames the new file to the main name; it counts as
 * complete once the directory is synced too. A symbolic link, directory or other non-regular
 * file in place of the main file or the backup counts as no file: it is never read nor written
 * through. A temporary file that cannot be created prints "Failed to create retain file :
 * retain_buffer_file (REASON)"; any other failed save prints "Failed to write retain file :
 * retain_buffer_file (REASON)" (standard error, once per failed save, REASON in the system's
 * words such as "No space left on device"), counts in GetRetainFailures, and the next due save
 * tries again.
 * With nothing retained (the shipped application) no file is ever opened. */
typedef struct retain_info_t {
  uint32_t retain_size;
  uint32_t hash_size;
  uint8_t *hash_bytes;
  uint32_t header_offset;
  uint32_t header_crc;
} retain_info_t;

extern KARVON_API retain_info_t retain_info;
extern KARVON_API uint32_t retain_crc;
extern KARVON_API FILE *retain_buffer;
extern KARVON_API const char rb_file[];
extern KARVON_API const char rb_file_bckp[];

/* The saves that failed since the last startPLC; the reason of the latest (as printed between
 * the parentheses, "" before any) is copied to `reason`, terminated within `size` (NULL: not
 * copied). Any thread, at any time; never blocks for long. */
KARVON_API uint32_t GetRetainFailures(char *reason, uint32_t size);

/* CRC-32 of `len` bytes continuing from `start` (0 for a fresh CRC). Any thread. */
KARVON_API uint32_t GenerateCRC32Sum(const void *buf, uint32_t len, uint32_t start);

/* The rest is called by the runtime itself (start, stop and the scan cycle); hosts do not. */

/* Fills retain_info from the retained size and PLC_ID (read, never written). The size is the
 * one GetRetainSize() gave when the retain unit's start last took the retained variables. If
 * the identifier bytes cannot be allocated, hash_bytes is NULL and hash_size 0, a message goes
 * to standard error, and for this run nothing is restored (CheckRetainBuffer gives 0) and
 * nothing saved. */
KARVON_API void InitRetain(void);
/* Releases hash_bytes (NULL afterwards) and closes a stream left open. */
KARVON_API void CleanupRetain(void);
/* 1 when the CRC-32 of the stream's bytes from its position to its end is the residue. */
KARVON_API int CheckFileCRC(FILE *stream);
/* 1 when retain_buffer's stored hash size and identifier bytes are the running build's. */
KARVON_API int CheckFilehash(void);
/* 1 when the file is valid; it then stays open for reading in retain_buffer. */
KARVON_API int CheckRetainFile(const char *path);
/* The start-up test: 1 when nothing is retained (no file opened) or a valid file is open in
 * retain_buffer for the restore; 0 when neither file is valid. */
KARVON_API int CheckRetainBuffer(void);
/* 1 when this cycle saves (and records the time as the last save), else 0. */
KARVON_API int RetainSaveNeeded(void);
/* Opens the cycle's save when one is due: header written, retain_crc running. */
KARVON_API void InValidateRetainBuffer(void);
/* Inside an open save: writes `count` bytes at `offset` of the data area. The calls of one save
 * must cover the area from offset 0 upward, in order, without gaps. No save open: nothing.
 * Bytes reaching beyond the data area fail the save ("Failed to write retain file"). */
KARVON_API void Retain(uint32_t offset, uint32_t count, void *p);
/* After CheckRetainBuffer gave 1 with a stream open: reads `count` bytes at `offset` of the data
 * area. No stream open, or a request not wholly inside the data area: nothing, the destination
 * untouched. The caller closes the stream after the last one. */
KARVON_API void Remind(uint32_t offset, uint32_t count, void *p);
/* Closes the open save: appends the CRC-32, flushes, syncs and closes (while the runtime runs:
 * hands the image to the writer thread, which does so). */
KARVON_API void ValidateRetainBuffer(void);

/* ==== Debugger =========================================================================== */

/* A row of the debug variable table: the variable's cell and its type code. Codes 0-59 are
 * form + base slot (karvon_type_code below): the value form holds the value in the cell (flags
 * byte right behind it), the reference and write-back forms hold a pointer to the value (flags
 * byte right behind the pointer). Code 60 marks a row the debugger does not handle. */
typedef uint32_t VariableType;
typedef struct VariableDescriptor {
  void *cell;
  VariableType type;
} VariableDescriptor;

/* ---- The type registry: what every type code means ----
 * The base slots are the twenty elementary IEC types; a code is a form plus a slot, so that
 * KARVON_FORM_REFERENCE + KARVON_TYPE_INT is an INT held by reference. Each enumerator is
 * KARVON_TYPE_ followed by the IEC name of karvon_types below. Values lie in memory as C holds
 * them, little-endian: integers in their width, REAL and LREAL as IEEE 754 binary32 and
 * binary64, BOOL as one byte (0 FALSE, anything else TRUE), STRING as an IecString (a length
 * byte, then 126 characters). TIME, DATE, TIME_OF_DAY and DATE_AND_TIME are signed 64-bit
 * nanosecond counts: a duration, midnight of the day and the instant since 1970-01-01 UTC, and
 * the time since midnight. An enumeration is held as a DINT, the index of its name. */
typedef enum karvon_type_code {
  KARVON_TYPE_REAL = 0,
  KARVON_TYPE_LREAL = 1,
  KARVON_TYPE_SINT = 2,
  KARVON_TYPE_WORD = 3,
  KARVON_TYPE_DINT = 4,
  KARVON_TYPE_LINT = 5,
  KARVON_TYPE_USINT = 6,
  KARVON_TYPE_INT = 7,
  KARVON_TYPE_UDINT = 8,
  KARVON_TYPE_ULINT = 9,
  KARVON_TYPE_LWORD = 10,
  KARVON_TYPE_BYTE = 11,
  KARVON_TYPE_UINT = 12,
  KARVON_TYPE_DWORD = 13,
  KARVON_TYPE_TIME = 14,
  KARVON_TYPE_BOOL = 15,
  KARVON_TYPE_STRING = 16,
  KARVON_TYPE_DATE = 17,
  KARVON_TYPE_TIME_OF_DAY = 18,
  KARVON_TYPE_DATE_AND_TIME = 19,
  KARVON_TYPE_SLOTS = 20,
  KARVON_FORM_VALUE = 0,
  KARVON_FORM_REFERENCE = 20,
  KARVON_FORM_WRITE_BACK = 40,
  KARVON_TYPE_UNHANDLED = 60
} karvon_type_code;

/* What a value of a slot is, beyond its width. */
typedef enum karvon_type_kind {
  KARVON_KIND_BOOL,
  KARVON_KIND_SIGNED,   /* SINT INT DINT LINT */
  KARVON_KIND_UNSIGNED, /* USINT UINT UDINT ULINT */
  KARVON_KIND_BITS,     /* BYTE WORD DWORD LWORD: unsigned bit strings */
  KARVON_KIND_REAL,     /* REAL LREAL */
  KARVON_KIND_TIME,
  KARVON_KIND_DATE,
  KARVON_KIND_TOD,
  KARVON_KIND_DT,
  KARVON_KIND_STRING
} karvon_type_kind;

typedef struct karvon_type {
  const char *name; /* the IEC name */
  uint8_t width;    /* bytes of the value: 1, 2, 4, 8, or 127 for a STRING's IecString */
  uint8_t is_signed;
  uint8_t kind; /* a karvon_type_kind */
} karvon_type;

/* By base slot. */
static const karvon_type karvon_types[KARVON_TYPE_SLOTS] = {
    {"REAL", 4, 1, KARVON_KIND_REAL},       {"LREAL", 8, 1, KARVON_KIND_REAL},
    {"SINT", 1, 1, KARVON_KIND_SIGNED},     {"WORD", 2, 0, KARVON_KIND_BITS},
    {"DINT", 4, 1, KARVON_KIND_SIGNED},     {"LINT", 8, 1, KARVON_KIND_SIGNED},
    {"USINT", 1, 0, KARVON_KIND_UNSIGNED},  {"INT", 2, 1, KARVON_KIND_SIGNED},
    {"UDINT", 4, 0, KARVON_KIND_UNSIGNED},  {"ULINT", 8, 0, KARVON_KIND_UNSIGNED},
    {"LWORD", 8, 0, KARVON_KIND_BITS},      {"BYTE", 1, 0, KARVON_KIND_BITS},
    {"UINT", 2, 0, KARVON_KIND_UNSIGNED},   {"DWORD", 4, 0, KARVON_KIND_BITS},
    {"TIME", 8, 1, KARVON_KIND_TIME},       {"BOOL", 1, 0, KARVON_KIND_BOOL},
    {"STRING", 127, 0, KARVON_KIND_STRING}, {"DATE", 8, 1, KARVON_KIND_DATE},
    {"TIME_OF_DAY", 8, 1, KARVON_KIND_TOD}, {"DATE_AND_TIME", 8, 1, KARVON_KIND_DT},
};

/* The registry's entry of a row of code `type`, the same in all three forms; NULL for codes
 * above 59. */
static inline const karvon_type *karvon_type_of(VariableType type) {
  return type < KARVON_TYPE_UNHANDLED ? &karvon_types[type % KARVON_TYPE_SLOTS] : NULL;
}

/* Width in bytes of the value of a row of code `type`, the same in all three forms: what a
 * trace packs (a STRING packs less: see GetDebugData), a force gives and the retain file
 * holds. A STRING is a whole 127-byte IecString. 0 for codes above 59. */
static inline uint32_t karvon_type_width(VariableType type) {
  return type < KARVON_TYPE_UNHANDLED ? karvon_types[type % KARVON_TYPE_SLOTS].width : 0;
}

#define CELL_FORCED 0x02
#define CELL_RETAIN 0x04

/* Calls visitor for every row of the table but those of code 60, in row order. The variables of
 * the shipped application, by row: 0 SET_WORD, 1 GATE_WORD, 2 CLOCK_WORD (code 3, WORD inputs),
 * 3 LATCH_OUT, 4 HOLD_OUT (code 15, BOOL), 5 TOGGLE_WORD, 6 ONES_WORD (code 3), 7 SET_ACTIVE,
 * 8 GATE_ACTIVE, 9 CLOCK_ACTIVE, 10 LATCH_STATE, 11 HOLD_STATE, 12 CLOCK_EDGE, 13 CLOCK_MEMORY,
 * 14 TOGGLE_STATE (code 15). */
KARVON_API void __for_each_variable_do(void (*visitor)(const VariableDescriptor *));
/* Total width of the retained variables: the rows whose cell carried CELL_RETAIN when the
 * runtime started, each saved in the retain file's data area right behind the one of the row
 * before it. 0 in the shipped application, and 0 when more rows carry CELL_RETAIN than the
 * build made room for (nothing is retained then, as standard error says at the start). Prints
 * "Retain size <n> \n" at every call. */
KARVON_API int GetRetainSize(void);

/* The registrations, as the host may read them: trace_list holds the traced rows in order;
 * force_list one entry per force, its row and, for the reference and write-back forms, the
 * variable's own location. The cycle packs the rows it finds in trace_list. Forces are released
 * and written back from the library's own record of each registration: what a host writes into
 * force_list changes nothing. */
typedef struct force_list_entry {
  uint32_t row;
  void *saved_target;
} force_list_entry;

extern KARVON_API uint32_t trace_list[1024];
extern KARVON_API force_list_entry force_list[256];
extern KARVON_API uint8_t force_buffer[1024];
extern KARVON_API uint8_t trace_buffer[4096];

/* Host, holding the debug section (suspendDebug(0) ... resumeDebug()). Traces row `idx`, and
 * forces it to the value at `force` when that is not NULL (a STRING is forced as a whole
 * 127-byte IecString). Returns 0 (also for a row out of range or of a code above 59, which
 * registers nothing), or on failure, after resetting every registration: 1 trace list full
 * (1024), 2 force list full (256), 3 no room in the 1024-byte force buffer. A failure leaves
 * the trace buffer alone: one handed to the host (or signalled to it) stays the host's until
 * its FreeDebugData, and no cycle repacks it before. A variable forced again before a reset
 * takes the newest value. */
KARVON_API int RegisterDebugVariable(uint32_t idx, void *force);
/* Releases every force and empties both lists. startPLC does the same with forces left from
 * an earlier run. */
KARVON_API void ResetDebugVariables(void);

/* Host: blocks until a cycle has packed the traced values, then gives its tick, the data size
 * and the trace buffer's address. The buffer holds one value per registered trace entry, in
 * registration order, back to back: each type's width in bytes as it lies in memory
 * (little-endian), a STRING as its length byte L followed by L characters (a forced length
 * outside 0-126 is packed as 0 when negative, as 126 when above). Values that would
 * reach byte 4096 are left out, so data_size is at most 4095. Read it in place, then call
 * FreeDebugData; no new buffer is packed until then. Returns 0, or 1 when the wait failed.
 * At stop every waiting thread is released with 0 and a data size of 0; a call made once the
 * stop has begun, or after it, returns 1 at once. */
KARVON_API int GetDebugData(uint32_t *tick, uint32_t *size, void **buffer);
/* Releases the buffer; returns 1 when a taken buffer was released, 0 when it was free. */
KARVON_API int FreeDebugData(void);

/* Hooks the runtime calls; hosts do not. */
KARVON_API void __init_debug(void);
KARVON_API void __publish_debug(void);
KARVON_API void __retrieve_debug(void);
KARVON_API void __cleanup_debug(void);

/* ==== Python bridge ====================================================================== */

/* The records of the function blocks (PYTHON_EVAL serves PYTHON_POLL too). Every field is a
 * cell: its value directly followed by one flags byte. Cells of a record follow one another in
 * the order below with the alignment a C compiler gives them: a BOOL cell is 2 bytes, a UINT
 * cell 4 (2-aligned), a 32-bit integer cell 8 (4-aligned), a STRING cell 128 bytes (a signed
 * length byte, 126 characters without terminator, the flags byte).
 *   LOGGER (148 bytes): EN, ENO, TRIGGER (BOOL), TEXT (STRING), LOG_LEVEL (int32),
 *     TRIGGER_PREV (BOOL).
 *   PYTHON_EVAL (532 bytes): EN, ENO, TRIGGER (BOOL), SCRIPT (STRING), DONE (BOOL),
 *     ANSWER (STRING), PHASE (int32: 0 idle, 1 queued, 2 evaluating, 3 answer ready),
 *     EXCHANGE, STAGED (STRING), TRIGGER_PREV, REQUESTED (BOOL).
 *   PYTHON_GEAR (816 bytes): EN, ENO (BOOL), DIVIDER (UINT), TRIGGER (BOOL), SCRIPT (STRING),
 *     DONE (BOOL), ANSWER (STRING), EVALUATOR (a PYTHON_EVAL record, at offset 268),
 *     CYCLE_COUNT, NEXT_COUNT (UINT), PERIOD_REACHED (BOOL), COUNT_SELECT (UINT), FIRE (BOOL).
 * Set them up with the block's _init__ function before the first body call. */
typedef struct PYTHON_EVAL PYTHON_EVAL;
typedef struct LOGGER LOGGER;
typedef struct PYTHON_GEAR PYTHON_GEAR;

/* The host's Python thread, in a loop: call with NULL first, evaluate the returned script,
 * call again with the result's text (or NULL); stop when it returns NULL (the PLC stopped).
 * Blocks while nothing is queued. Requests are handed out in the order the blocks queued
 * them. An answer is cut to its first 126 characters; NULL gives an empty answer; a text
 * given while no script is out (as in the first call) is ignored. *instance_out receives the
 * requesting block's record (instance_out may be NULL). The returned text is terminated and
 * stays valid and unchanged until the next call. After stopPLC, and whenever the Python lock
 * cannot be had, it returns NULL at once. One Python thread only. A queued request whose
 * record left the state it was queued in (its init ran again, its PHASE was forced) is
 * dropped, and an answer reaches a record only while it is still evaluating. */
KARVON_API char *PythonIterator(char *previous_result, void **instance_out);
/* PLC thread, from the bodies of PYTHON_EVAL (poll 0: a request per rising edge of TRIGGER)
 * and PYTHON_POLL (poll 1: requests repeated while TRIGGER is TRUE). Captures the trigger in
 * every call; queues the request and collects the answer only in a cycle that holds the
 * Python lock. Up to 16 requests wait at once; more stay raised and are queued later. A
 * record found queued or evaluating outside the queue (left so by an earlier run) is idle
 * again, and its raised request is queued afresh. */
KARVON_API void __PythonEvalFB(int poll, PYTHON_EVAL *instance);
/* Hooks the runtime calls; hosts do not. Init empties the queue; retrieve tries the Python
 * lock at the start of a cycle; publish wakes the Python thread if a request was queued and
 * gives the lock back; cleanup shuts the bridge down and releases a waiting Python thread. */
KARVON_API int __init_py_ext(int argc, char **argv);
KARVON_API void __cleanup_py_ext(void);
KARVON_API void __retrieve_py_ext(void);
KARVON_API void __publish_py_ext(void);

/* ==== The library's function blocks ===================================================== */

/* Every application may instantiate them; the library holds their code. _init__ writes the
 * initial values (EN and ENO TRUE, LOG_LEVEL 2, all else 0 or empty), also into forced cells,
 * and with retain non-zero marks every cell retained; _body__ runs one execution: with EN FALSE
 * it only lowers ENO. No store touches a forced cell. LOGGER writes TEXT to the log at
 * LOG_LEVEL (its low 8 bits, passed on unchecked) on each rising edge of TRIGGER; a negative
 * TEXT length logs an empty message. PYTHON_GEAR pulses its inner PYTHON_EVAL once every
 * DIVIDER executions while TRIGGER is TRUE (DIVIDER 0: once every 65536). */
KARVON_API void LOGGER_init__(LOGGER *instance, IEC_BOOL retain);
KARVON_API void LOGGER_body__(LOGGER *instance);
KARVON_API void PYTHON_EVAL_init__(PYTHON_EVAL *instance, IEC_BOOL retain);
KARVON_API void PYTHON_EVAL_body__(PYTHON_EVAL *instance);
KARVON_API void PYTHON_POLL_init__(PYTHON_EVAL *instance, IEC_BOOL retain);
KARVON_API void PYTHON_POLL_body__(PYTHON_EVAL *instance);
KARVON_API void PYTHON_GEAR_init__(PYTHON_GEAR *instance, IEC_BOOL retain);
KARVON_API void PYTHON_GEAR_body__(PYTHON_GEAR *instance);

#ifdef __cplusplus
}
#endif

/* What every application defines: the tick figures, the configuration's entry points and the
 * variable table. An application's own names (the shipped one's STEP1_init__, RES0__INSTANCE0,
 * TASK0, ...) are exported too, but declared by its generated header only. */
#include "karvon_app.h"

#endif /* KARVON_H */
