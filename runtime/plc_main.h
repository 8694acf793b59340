// Internal declarations shared by the runtime's units; the host sees include/karvon.h only.
#ifndef KARVON_RUNTIME_PLC_MAIN_H
#define KARVON_RUNTIME_PLC_MAIN_H

#include <atomic>

#include "karvon.h"
#include "platform/win32.h"

// 0 until __init has initialised the configuration and the debugger, 1 from the Python
// bridge's initialisation on; __cleanup only shuts the bridge down when it got that far.
extern int init_level;

// True while PLC_timer is a live timer of a started runtime: from its creation in startPLC
// until stopPLC closes it. Tick alignment re-arms the timer only then.
extern std::atomic<bool> plc_timer_live;

// Reads of values the PLC thread writes with plain stores in the design; they are relaxed
// atomics here so concurrent readers are well defined.
template <typename T>
inline T plc_load(T &word) {
  return std::atomic_ref<T>(word).load(std::memory_order_relaxed);
}
template <typename T>
inline void plc_store(T &word, T value) {
  std::atomic_ref<T>(word).store(value, std::memory_order_relaxed);
}

inline uint32_t plc_current_tick() { return plc_load(__tick); }

inline PLC_Timespec plc_current_time() {
  return PLC_Timespec{plc_load(__CURRENT_TIME.seconds), plc_load(__CURRENT_TIME.nanoseconds)};
}

#endif  // KARVON_RUNTIME_PLC_MAIN_H
