/* A host written in plain C against the public header only, linked to the shared library the
 * way a host links to it: starts the PLC at a 1 ms tick, waits for a few cycles, stops it. */
#define KARVON_DLLIMPORT
#include "karvon.h"
#include "karvon_vars.h" /* compiled as plain C here too */

#include <stdio.h>
#include <string.h>

/* The shipped application's task flag (0 after init, 1 once its program ran): its own export,
 * which only its generated header declares. */
extern KARVON_API uint8_t TASK0;

/* The PLC thread writes the tick while this thread reads it. */
static uint32_t read_tick(void) { return __atomic_load_n(&__tick, __ATOMIC_RELAXED); }

int main(void) {
  int failed = 0;
  common_ticktime__ = 1000000;
  PLC_ID = "00112233445566778899AABBCCDDEEFF";
  uint32_t first = read_tick();
  if (startPLC(0, NULL) != 0) {
    printf("startPLC failed\n");
    return 1;
  }
  while (read_tick() < first + 5)
    nRT_reschedule();
  if (stopPLC() == 0) {
    printf("stopPLC reported failure\n");
    failed++;
  }
  if (TASK0 != 1) {
    printf("TASK0 is %u after cycles ran\n", TASK0);
    failed++;
  }
  if (PLC_shutdown != 1) {
    printf("PLC_shutdown is %d after stop\n", (int)PLC_shutdown);
    failed++;
  }
  /* The header's registry of type codes serves a C host too: a STRING row, one out of range,
   * and a WORD held by reference. */
  if (karvon_type_width(36) != 127 || karvon_type_width(60) != 0) {
    printf("karvon_type_width gives %u and %u\n", karvon_type_width(36), karvon_type_width(60));
    failed++;
  }
  const karvon_type *word = karvon_type_of(KARVON_FORM_REFERENCE + KARVON_TYPE_WORD);
  if (word == NULL || strcmp(word->name, "WORD") != 0 || word->width != 2 || word->is_signed ||
      word->kind != KARVON_KIND_BITS || karvon_type_of(KARVON_TYPE_UNHANDLED) != NULL) {
    printf("code 23 is not a WORD held by reference, or code 60 has a type\n");
    failed++;
  }
  printf("%d passed, %d failed\n", failed ? 0 : 1, failed ? 1 : 0);
  return failed ? 1 : 0;
}
