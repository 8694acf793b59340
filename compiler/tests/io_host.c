/* A host in plain C against karvon_io.h, linked to a library with located variables (located.st)
 * the way a host links to it: reads the layout, hands in an input image, runs the PLC for a few
 * cycles at a 1 ms tick and reads what they made of it. */
#define KARVON_DLLIMPORT
#include "karvon_io.h"

#include <stdio.h>
#include <string.h>

int main(void) {
  int failed = 0;
  const karvon_io_layout *layout = GetIoLayout();
  if (layout == NULL || layout->input_bytes != 64 || layout->output_bytes != 16 ||
      layout->memory_bytes != 3 || layout->point_count != 14 ||
      strcmp(layout->points[1].path, "LINE0.RUN") != 0) {
    printf("unexpected layout\n");
    return 1;
  }
  uint8_t in[64];
  memset(in, 0, sizeof in);
  in[0] = 0x01; /* RUN */
  in[2] = 7;    /* LEVEL */
  if (WriteIoInputs(in, sizeof in) != 0) {
    printf("WriteIoInputs refused a whole image\n");
    failed++;
  }
  uint8_t out[19];
  uint64_t first = 0, cycle = 0;
  ReadIoOutputs(out, sizeof out, &first);
  common_ticktime__ = 1000000;
  if (startPLC(0, NULL) != 0) {
    printf("startPLC failed\n");
    return 1;
  }
  do {
    nRT_reschedule();
    if (ReadIoOutputs(out, sizeof out, &cycle) != 0) {
      printf("ReadIoOutputs refused a whole image\n");
      failed++;
      break;
    }
  } while (cycle < first + 3);
  stopPLC();
  if (out[0] != 0x01 || out[2] != 14 || out[3] != 0) {
    printf("outputs %02X %02X %02X after cycle %u\n", out[0], out[2], out[3], (unsigned)cycle);
    failed++;
  }
  printf("%d passed, %d failed\n", failed ? 0 : 1, failed ? 1 : 0);
  return failed ? 1 : 0;
}
