/* karvon_app.h - what every application gives the runtime and the debugger.
 *
 * An application is the code karvon-stc generates from a configuration (the shipped library's
 * from examples/step1.st). Whatever its programs are, it defines the names below: the runtime
 * initialises and runs its configuration, the debugger walks its variable table, and a host may
 * set its tick period. Everything else it defines (its programs' records and functions, its
 * program instances, its tasks) is its own, declared by its generated header alone, so that two
 * applications may name their instances alike.
 *
 * The retained set has no name of its own: it is every row of the table whose cell carries
 * CELL_RETAIN once config_init__ has run (the program's RETAIN variables). The retain unit takes
 * it at start into the room the application gives it for that, and the retain size is the sum
 * of those rows' widths (GetRetainSize).
 *
 * karvon.h includes this header at its end, and this header includes karvon.h for its types,
 * so either may be included first. Plain C, like karvon.h.
 */
#ifndef KARVON_APP_H
#define KARVON_APP_H

#include "karvon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Tick period in nanoseconds: the greatest common divisor of the tasks' intervals (100000000,
 * 100 ms, in the shipped application). startPLC replaces 0 by 1000000. A host may write it
 * before startPLC. */
extern KARVON_API uint64_t common_ticktime__;
/* When non-zero, __tick counts modulo this value. 0 in every compiled application: each task
 * counts its own ticks, so __tick counts every cycle. */
extern KARVON_API uint32_t greatest_tick_count__;

/* Writes every variable's initial value, also into forced cells, and marks the retained ones
 * CELL_RETAIN; sets every task back to its first period. startPLC calls it before the debugger
 * starts, on the thread that starts the PLC. */
KARVON_API void config_init__(void);
/* One cycle of the configuration: runs the programs of every task whose period is up, in the
 * tasks' priority order (each task counts its own cycles; `tick` is the cycle's __tick, passed
 * on). The scan cycle calls it on the PLC thread. A program with located variables takes the
 * latest input image first and publishes its outputs last (karvon_io.h). */
KARVON_API void config_run__(uint32_t tick);

#if defined(KARVON_BUILD)
/* The debug variable table: a row for every variable of the configuration, in the order of the
 * variables file, with at least one row (code 60 in a program without variables). The row is
 * the number a host registers a variable by. Not exported: the debugger reaches it inside the
 * library, and a host through __for_each_variable_do. */
extern const VariableDescriptor dbgvardsc[];
extern const uint32_t dbgvardsc_count;

/* One retained variable of the retain unit's plan: its cell, its place and width in the retain
 * file's data area, and whether the cell holds a pointer to the value (a reference form). */
typedef struct RetainedCell {
  const void *cell;
  uint32_t offset;
  uint32_t width;
  uint8_t by_reference;
} RetainedCell;
/* Room for the plan, filled at every start: one entry for each row the compiler marked as
 * retained (at least one entry, for a program that retains nothing). Sized when the program is
 * built, so that the start allocates nothing for it. */
extern RetainedCell retain_plan_room[];
extern const uint32_t retain_plan_room_count;
#endif

#ifdef __cplusplus
}
#endif

#endif /* KARVON_APP_H */
