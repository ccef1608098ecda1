/*
 * Runs the detection against a simulated audio system and service registry, mostly through the
 * blocking task so that the apartment is joined and left as in the program. The tables cover which
 * endpoints and services count, which names match, and which sentence each failing step gives. The
 * last two tests fix how the task behaves on a thread that already belongs to an apartment.
 */
#include "src/driver_installer/detection.h"

#include <gtest/gtest.h>

#include <thread>

#include "src/driver_installer/testing/driver_rig.h"

namespace nyra::driver_installer {
namespace {

using audio::DataFlow;
using audio::sim::SimOp;

const std::string kAudio(kCannotCheckAudioDevices);
const std::string kDriver(kCannotCheckDriver);

struct Rig : testing::DriverRig {
  // Lists an endpoint under a freely chosen name and direction, for names that must not match and
  // for a name in the wrong list.
  void add(const std::string& id, const std::string& name, DataFlow flow, std::uint32_t state) {
    audio::sim::EndpointSpec spec;
    spec.id = id;
    spec.name = name;
    spec.flow = flow;
    spec.state = state;
    audio->add_endpoint(spec);
  }
  Result<DriverPresence> detect() { return detect_driver_blocking_task(*audio, *services); }
};

constexpr std::uint32_t kActive = audio::kDeviceStateActive;
constexpr std::uint32_t kDisabled = audio::kDeviceStateDisabled;
constexpr std::uint32_t kUnplugged = audio::kDeviceStateUnplugged;
constexpr std::uint32_t kNotPresent = audio::kDeviceStateNotPresent;

TEST(Detection, ServiceAndCableEndpointsDecideInstalledAndReady) {
  struct Case {
    const char* name;
    bool service;
    // An empty optional stands for an endpoint that does not exist at all, unlike kNotPresent,
    // which exists in a state the listing filters out.
    std::optional<std::uint32_t> input, output;
    DriverPresence expected;
  };
  // `installed` needs one sign of the driver, `ready` needs both directions active. With the
  // output disabled, the capture walk still finds the name and sets `installed`, but returns
  // false, so the result is {false, true}.
  const Case cases[] = {
      {"nothing", false, {}, {}, {false, false}},
      {"service only", true, {}, {}, {false, true}},
      {"capture disabled, no service", false, {}, kDisabled, {false, true}},
      {"both active", false, kActive, kActive, {true, true}},
      {"both active with service", true, kActive, kActive, {true, true}},
      {"output disabled", false, kActive, kDisabled, {false, true}},
      {"input unplugged", false, kUnplugged, kActive, {false, true}},
      {"not present is not listed", false, kNotPresent, kNotPresent, {false, false}},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.machine.set_service(kVbCableServiceName, c.service);
    rig.machine.set_cable(c.input, c.output);
    EXPECT_EQ(rig.detect(), c.expected) << c.name;
  }
}

TEST(Detection, NamesAreMatchedAfterLowerCasingAndLetteredCablesDoNotCount) {
  struct Case {
    const char* input;
    const char* output;
    DriverPresence expected;
  };
  // In the last row only the output name matches: the capture walk sets `installed` and reports
  // active, the render walk finds nothing, so `ready` stays false.
  const Case cases[] = {
      {"cable input (vb-audio virtual cable)",
       "CABLE OUTPUT (VB-AUDIO VIRTUAL CABLE)",
       {true, true}},
      {"CABLE-A Input (VB-Audio Cable A)", "CABLE-A Output (VB-Audio Cable A)", {false, false}},
      {"Speakers (Realtek(R) Audio)", "CABLE Output (VB-Audio Virtual Cable)", {false, true}},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.add("in", c.input, DataFlow::kRender, kActive);
    rig.add("out", c.output, DataFlow::kCapture, kActive);
    EXPECT_EQ(rig.detect(), c.expected) << c.input;
  }
  // A matching name in the wrong direction's list is not looked at.
  Rig rig;
  rig.add("in", "CABLE Input (VB-Audio Virtual Cable)", DataFlow::kCapture, kActive);
  // The render list is empty, and the capture list is tested for the output name only, so neither
  // walk matches.
  EXPECT_EQ(rig.detect(), (DriverPresence{false, false}));
}

TEST(Detection, EveryFailingStepGivesItsSentence) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    std::string expected;
  };
  const std::string in = audio::sim::kCableInputId;
  const std::string out = audio::sim::kCableOutputId;
  // Each fault stops the check at a different step. Faults aimed at an id hit one endpoint, those
  // with an empty id hit a call that belongs to no endpoint.
  const Case cases[] = {
      {"enumerator",
       [](Rig& r) { r.audio->inject_fault("", SimOp::kCreateEnumerator, audio::kEFail); }, kAudio},
      {"registry access denied",
       [](Rig& r) { r.services->fail_with(system::ServiceLookup::kAccessDenied); }, kDriver},
      {"registry failure", [](Rig& r) { r.services->fail_with(system::ServiceLookup::kFailed); },
       kDriver},
      {"enumerator before registry",
       [](Rig& r) {
         // Both steps would fail here; getting the audio sentence shows that the enumerator is
         // created before the registry is asked.
         r.audio->inject_fault("", SimOp::kCreateEnumerator, audio::kEFail);
         r.services->fail_with(system::ServiceLookup::kAccessDenied);
       },
       kAudio},
      {"listing", [](Rig& r) { r.audio->inject_fault("", SimOp::kEnumerate, audio::kEFail); },
       kAudio},
      {"count", [](Rig& r) { r.audio->inject_fault("", SimOp::kCount, audio::kEFail); }, kAudio},
      {"item", [&](Rig& r) { r.audio->inject_fault(out, SimOp::kItem, audio::kEFail); }, kAudio},
      {"data flow", [&](Rig& r) { r.audio->inject_fault(in, SimOp::kDataFlow, audio::kEFail); },
       kAudio},
      {"data flow outside the two", [&](Rig& r) { r.audio->report_raw_flow(in, 2); }, kAudio},
      {"friendly name",
       [&](Rig& r) { r.audio->inject_fault(out, SimOp::kFriendlyName, audio::kEFail); }, kAudio},
      {"state", [&](Rig& r) { r.audio->inject_fault(in, SimOp::kGetState, audio::kEFail); },
       kAudio},
      {"state outside the four", [&](Rig& r) { r.audio->report_raw_state(out, 0x10); }, kAudio},
      {"two states at once", [&](Rig& r) { r.audio->report_raw_state(out, kActive | kDisabled); },
       kAudio},
      {"apartment", [](Rig& r) { r.audio->inject_fault("", SimOp::kJoinApartment, audio::kEFail); },
       kAudio},
  };
  for (const Case& c : cases) {
    Rig rig;
    // With both endpoints active the check would otherwise answer {true, true}, so the failure can
    // only come from the arranged fault.
    rig.machine.set_cable(kActive, kActive);
    rig.detect();  // the endpoints exist before faults are aimed at them
    c.arrange(rig);
    EXPECT_EQ(rig.detect(), fail(c.expected)) << c.name;
  }
}

TEST(Detection, AThreadInTheMultithreadedApartmentCannotCheck) {
  Rig rig;
  rig.machine.set_cable(kActive, kActive);
  Result<DriverPresence> answer;
  Result<DriverPresence> after_leaving;
  // A thread of its own, so that the multithreaded apartment is not joined on the thread running
  // the other tests.
  std::thread caller([&] {
    // A failed ASSERT only returns from the lambda; both answers then keep their default value and
    // the expectations below fail as well.
    ASSERT_TRUE(rig.audio->join_apartment(audio::Apartment::kMultiThreaded).has_value());
    answer = rig.detect();
    rig.audio->leave_apartment();
    after_leaving = rig.detect();  // the task left nothing joined behind
  });
  // The join must come before the answers are read, as the other thread writes them.
  caller.join();
  EXPECT_EQ(answer, fail(kAudio));
  EXPECT_EQ(after_leaving, (DriverPresence{true, true}));
}

TEST(Detection, AThreadAlreadyInASingleThreadedApartmentIsAccepted) {
  Rig rig;
  rig.machine.set_cable(kActive, kActive);
  ASSERT_TRUE(rig.audio->join_apartment(audio::Apartment::kSingleThreaded).has_value());
  EXPECT_EQ(rig.detect(), (DriverPresence{true, true}));
  // Calls the check without the task around it, which needs the apartment joined above. It passes
  // only if the task's leave undid its own join and not the outer one.
  EXPECT_EQ(detect_vb_cable_driver(*rig.audio, *rig.services), (DriverPresence{true, true}));
  rig.audio->leave_apartment();
}

}  // namespace
}  // namespace nyra::driver_installer
