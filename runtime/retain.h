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

#ifdef KARVON_TEST_SEAMS
// Called on the saving thread after every save that completed, once it is on stable storage;
// lets a crash test know which saves it may expect to find after a kill.
extern void (*retain_save_completed)(void);
#endif

#endif  // KARVON_RUNTIME_RETAIN_H
