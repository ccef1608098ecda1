/*
 * Clears, updates and snapshots the bridge's shared status record. Clearing and snapshot both
 * expand the one field table, and a field's type or kind picks its handling: a plain load or store
 * for atomics, a lock for text and backend slots. Atomics are read one after another while writers
 * may be running, so a snapshot is not a single instant across fields.
 */
#include "src/bridge/bridge_shared.h"

#include <cmath>
#include <type_traits>
#include <utility>

#include "base/core/atomic_max.h"
#include "base/core/fault.h"

namespace nyra {
namespace {

template <typename T>
MutexGuard<T> lock_or_fault(Mutex<T>& slot, const char* lock_name) {
  auto guard = slot.lock();
  if (!guard) raise_fault(lock_name);
  return std::move(*guard);
}

// Chosen for atomic fields; the lock name is accepted but unused so that one macro can call either
// overload for every table row.
template <typename T, typename Start>
void clear_field(std::atomic<T>& field, Start start, const char* /*lock*/) {
  field.store(static_cast<T>(start));
}

template <typename T>
void clear_field(Mutex<std::optional<T>>& field, std::nullopt_t, const char* lock_name) {
  *lock_or_fault(field, lock_name) = std::nullopt;
}

template <typename Kind, typename T>
typename Kind::Status read_field(const std::atomic<T>& field) {
  const T value = field.load();
  // NaN, the start value, becomes an empty optional. It would also make a snapshot compare unequal
  // to itself.
  if constexpr (std::is_same_v<Kind, bridge_field::Snr>) {
    return std::isfinite(value) ? typename Kind::Status(value) : std::nullopt;
  } else if constexpr (std::is_same_v<Kind, bridge_field::MaxMs>) {
    // Converted before dividing to keep the fraction: 1500 microseconds gives 1.5 ms.
    return static_cast<float>(value) / 1000.0f;
  } else {
    return value;
  }
}

}  // namespace

void clear_running_flags(BridgeShared& shared) {
  shared.enabled.store(false);
  shared.waiting_for_app.store(false);
  shared.running.store(false);
}

void store_text(TextSlot& slot, const char* lock_name, std::optional<std::string> value) {
  auto guard = lock_or_fault(slot, lock_name);
  *guard = std::move(value);
}

// Fields are cleared one at a time, so a snapshot taken meanwhile can mix old and cleared values.
void reset_for_start(BridgeShared& shared) {
#define NYRA_CLEAR(kind, shared_name, status_name, key, lock) \
  clear_field(shared.shared_name, bridge_field::kind::kStart, lock);
  NYRA_BRIDGE_FIELDS(NYRA_CLEAR)
#undef NYRA_CLEAR
}

void bridge_set_error(BridgeShared& shared, std::string message) {
  // The flags go first, so they are down even if the text lock is poisoned and the next step
  // faults.
  clear_running_flags(shared);
  store_text(shared.last_error, kStatusErrorLock, std::move(message));
}

void raise_max_processing_us(BridgeShared& shared, std::uint64_t micros) {
  raise_atomic_max(shared.max_processing_us, micros);
}

BridgeStatus bridge_status_snapshot(BridgeShared& shared) {
  BridgeStatus s;
  // The text locks are taken in the table's order and held together until the snapshot is
  // complete, so each slot is consistent; they release in reverse order.
#define NYRA_SNAPSHOT_ATOMIC(kind, shared_name, status_name) \
  s.status_name = read_field<bridge_field::kind>(shared.shared_name);
// The guard is named after its field and lives until the snapshot function returns. Other code
// here holds one text lock at a time, so holding several cannot deadlock with it.
#define NYRA_SNAPSHOT_LOCKED(shared_name, status_name, lock)          \
  auto shared_name##_guard = lock_or_fault(shared.shared_name, lock); \
  s.status_name = *shared_name##_guard;
// Pastes the row's kind into a macro name, so a new kind needs its own forwarding line below.
#define NYRA_SNAPSHOT(kind, shared_name, status_name, key, lock) \
  NYRA_SNAPSHOT_##kind(shared_name, status_name, lock)
#define NYRA_SNAPSHOT_Flag(m, n, l) NYRA_SNAPSHOT_ATOMIC(Flag, m, n)
#define NYRA_SNAPSHOT_Count(m, n, l) NYRA_SNAPSHOT_ATOMIC(Count, m, n)
#define NYRA_SNAPSHOT_MaxMs(m, n, l) NYRA_SNAPSHOT_ATOMIC(MaxMs, m, n)
#define NYRA_SNAPSHOT_Level(m, n, l) NYRA_SNAPSHOT_ATOMIC(Level, m, n)
#define NYRA_SNAPSHOT_Probability(m, n, l) NYRA_SNAPSHOT_ATOMIC(Probability, m, n)
#define NYRA_SNAPSHOT_Snr(m, n, l) NYRA_SNAPSHOT_ATOMIC(Snr, m, n)
#define NYRA_SNAPSHOT_Text(m, n, l) NYRA_SNAPSHOT_LOCKED(m, n, l)
#define NYRA_SNAPSHOT_Backend(m, n, l) NYRA_SNAPSHOT_LOCKED(m, n, l)
  NYRA_BRIDGE_FIELDS(NYRA_SNAPSHOT)
#undef NYRA_SNAPSHOT_Backend
#undef NYRA_SNAPSHOT_Text
#undef NYRA_SNAPSHOT_Snr
#undef NYRA_SNAPSHOT_Probability
#undef NYRA_SNAPSHOT_Level
#undef NYRA_SNAPSHOT_MaxMs
#undef NYRA_SNAPSHOT_Count
#undef NYRA_SNAPSHOT_Flag
#undef NYRA_SNAPSHOT
#undef NYRA_SNAPSHOT_LOCKED
#undef NYRA_SNAPSHOT_ATOMIC
  return s;
}

}  // namespace nyra
