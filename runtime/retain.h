// Internals of the retain unit, shared with its tests and benchmarks; hosts see karvon.h only.
#ifndef KARVON_RUNTIME_RETAIN_H
#define KARVON_RUNTIME_RETAIN_H

#include <cstdint>

// Builds retain_info for a data area of `retain_size` bytes and the current PLC_ID; InitRetain
// is this with GetRetainSize().
void retain_build_header(uint32_t retain_size);

// Whether a completed save is pushed to stable storage (on by default). Off only to measure
// what the sync costs.
void retain_set_sync(bool enabled);

// The writer thread that takes the scan cycle's saves off the PLC thread. Started by startPLC
// once the restore is done, before the PLC thread exists; from then on the save bracket only
// fills an image and hands it over. False when nothing is retained, or when the writer
// could not be set up (reported on standard error; the bracket then saves synchronously).
bool retain_writer_start();
// Ends the writer once every image handed over is on disk (or its save failed) and frees the
// images. Called by CleanupRetain at stop, and before the header is rebuilt. Idempotent.
void retain_writer_stop();
// For tests and benchmarks: waits until the writer has dealt with every image handed over so
// far. False when it did not within 30 s.
bool retain_writer_flush();
// A save is open in this cycle's bracket: the debugger hands its values to Retain only then.
bool retain_save_open();

#ifdef KARVON_TEST_SEAMS
// Called on the saving thread after every save that completed, once it is on stable storage;
// lets a crash test know which saves it may expect to find after a kill. A save the writer
// made passes the bytes of its data area; a synchronous one passes null and 0.
extern void (*retain_save_completed)(const void *data, uint32_t size);
#endif

#endif  // KARVON_RUNTIME_RETAIN_H
