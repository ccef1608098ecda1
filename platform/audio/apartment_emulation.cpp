#include "platform/audio/apartment_emulation.h"

namespace nyra::audio::emulated_apartment {

namespace {

struct ApartmentState {
  Apartment kind = Apartment::kMultiThreaded;
  int joins = 0;
};
// COM's apartment belongs to the thread, whichever audio system the thread talks to.
thread_local ApartmentState tls_apartment;

}  // namespace

AudioResult<std::uint32_t> join(Apartment apartment) {
  ApartmentState& state = tls_apartment;
  if (state.joins == 0) {
    state.kind = apartment;
    state.joins = 1;
    return kSOk;
  }
  if (state.kind != apartment) return audio_fail(kRpcEChangedMode);
  ++state.joins;
  return kSFalse;
}

void leave() {
  if (tls_apartment.joins > 0) --tls_apartment.joins;
}

bool joined() { return tls_apartment.joins > 0; }

}  // namespace nyra::audio::emulated_apartment
