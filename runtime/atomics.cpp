// The library's two compare-exchange primitives.
#include <atomic>
#include <cstdint>

#include "runtime/internal.h"

extern "C" {

// A sequentially consistent compare-exchange of an aligned 32-bit word is the single locked
// instruction InterlockedCompareExchange is, with its full barrier, and works on the caller's
// int32_t without punning it to LONG.
KARVON_API int32_t AtomicCompareExchange(int32_t *atomic, int32_t compared, int32_t exchange) {
  std::atomic_ref<int32_t>(*atomic).compare_exchange_strong(compared, exchange,
                                                            std::memory_order_seq_cst);
  return compared;  // the previous value, replaced or not
}

// Atomic64CS orders the callers among themselves. The word is still read and written as one
// atomic unit, and stored with release, because readers outside the lock (the log's readers)
// load it directly: they see either the old or the new word, never a half-stored one, and once
// they see the new word they also see what the caller wrote before the exchange.
KARVON_API int64_t AtomicCompareExchange64(int64_t *atomic, int64_t compared, int64_t exchange) {
  EnterCriticalSection(&Atomic64CS);
  int64_t previous;
  if (reinterpret_cast<uintptr_t>(atomic) % std::atomic_ref<int64_t>::required_alignment == 0) {
    std::atomic_ref<int64_t> word(*atomic);
    previous = word.load(std::memory_order_acquire);
    if (previous == compared)
      word.store(exchange, std::memory_order_release);
  } else {
    // A host's word that is only 4-aligned (as a 64-bit struct member is on 32-bit Windows)
    // cannot be accessed atomically; the lock alone still serialises the exchanges.
    previous = *atomic;
    if (previous == compared)
      *atomic = exchange;
  }
  LeaveCriticalSection(&Atomic64CS);
  return previous;
}

}  // extern "C"
