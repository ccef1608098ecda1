// The audio device list and the consumer check of the bridge on the Windows audio system. Under
// Wine the audio stack is winepulse on the private PulseAudio server of
// platform/audio/windows/testing/with_pulse.sh, which holds a "Demo Microphone", "Speakers",
// "Demo feed" and the cable pair "CABLE Input (VB-Audio Virtual Cable)" /
// "CABLE Output (VB-Audio Virtual Cable)".
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "platform/audio/windows/wasapi_audio.h"
#include "src/bridge/audio_devices.h"
#include "src/bridge/cable_endpoints.h"
#include "src/bridge/consumer_monitor.h"
#include "testing/under_wine.h"

namespace nyra {
namespace {

constexpr const char* kDemoMicrophone = "Demo Microphone";
constexpr const char* kDemoFeed = "Demo feed";
constexpr const char* kCableOutput = "CABLE Output (VB-Audio Virtual Cable)";
constexpr std::uint32_t kENotImpl = 0x80004001;

// Finds the first device with exactly this name, or null. The pointer leads into the caller's
// vector, so it is good only while that vector lives unchanged.
const AudioDevice* named(const std::vector<AudioDevice>& devices, std::string_view name) {
  const auto found = std::find_if(devices.begin(), devices.end(),
                                  [&](const AudioDevice& device) { return device.name == name; });
  return found == devices.end() ? nullptr : &*found;
}

// Looks devices up by name instead of position, so extra endpoints on the server do not disturb
// the test; the order is checked separately at the end.
TEST(BridgeOnWasapi, TheDeviceListShowsTheServersDevicesWithTheirMarks) {
  auto system = audio::make_wasapi_audio_system();
  auto devices = list_audio_devices_impl(*system);
  ASSERT_TRUE(devices.has_value()) << devices.error().message;
  const struct {
    const char* name;
    AudioDirection direction;
    bool is_virtual;
  } expected[] = {
      {kDemoMicrophone, AudioDirection::kCapture, false},
      {kCableOutput, AudioDirection::kCapture, true},
      {"CABLE Input (VB-Audio Virtual Cable)", AudioDirection::kRender, true},
      {"Speakers", AudioDirection::kRender, false},
      {kDemoFeed, AudioDirection::kRender, false},
  };
  for (const auto& e : expected) {
    const AudioDevice* device = named(*devices, e.name);
    // Stops the test on a missing device, because the checks below dereference the pointer.
    ASSERT_NE(device, nullptr) << e.name;
    EXPECT_EQ(device->direction, e.direction) << e.name;
    EXPECT_EQ(device->is_virtual, e.is_virtual) << e.name;
  }
  // One default per direction; under Wine it is the endpoint that follows the server's default.
  for (AudioDirection direction : {AudioDirection::kCapture, AudioDirection::kRender}) {
    const auto defaults = std::count_if(devices->begin(), devices->end(), [&](const auto& device) {
      return device.direction == direction && device.is_default;
    });
    EXPECT_EQ(defaults, 1);
  }
  if (testing::under_wine()) {
    // Comparing two booleans checks both directions: a device called PulseAudio must be marked
    // default, and a device with another name must not be. Together with the count above, this
    // leaves one such device per direction.
    for (const auto& device : *devices) {
      EXPECT_EQ(device.is_default, device.name == "PulseAudio") << device.name;
    }
  }
  // Uses the list's own comparison, so the test follows the ordering rule without restating it.
  // Neighbours that compare equal pass in either order.
  EXPECT_TRUE(std::is_sorted(devices->begin(), devices->end(), compare_audio_devices));
}

// An audio system whose endpoints are the real ones but whose session lists are a double with
// the states a test sets: the consumer check's counting, where Windows' own lists cannot be
// steered (and Wine has none).
class SessionDouble final : public audio::AudioSystem {
 public:
  // Session lists sit four steps below the system: enumerator, collection, endpoint, session
  // manager. Each of those is therefore wrapped in turn, forwarding the real answers and errors,
  // until the manager can hand out the scripted list.
  explicit SessionDouble(std::unique_ptr<audio::AudioSystem> inner) : inner_(std::move(inner)) {}

  // The wrappers hold references to this vector, so a new value shows in the next list they hand
  // out, even through an enumerator made earlier. For the same reason this object must outlive
  // them.
  std::vector<std::uint32_t> states;

  audio::AudioResult<std::uint32_t> join_apartment(audio::Apartment apartment) override {
    return inner_->join_apartment(apartment);
  }
  void leave_apartment() override { inner_->leave_apartment(); }
  audio::AudioResult<std::unique_ptr<audio::DeviceEnumerator>> create_enumerator() override {
    auto enumerator = inner_->create_enumerator();
    if (!enumerator) return std::unexpected(enumerator.error());
    return std::make_unique<Enumerator>(std::move(*enumerator), states);
  }
  audio::AudioResult<std::shared_ptr<audio::AudioEvent>> create_event() override {
    return inner_->create_event();
  }
  audio::AudioResult<std::unique_ptr<audio::AudioThreadRegistration>> register_audio_thread()
      override {
    return inner_->register_audio_thread();
  }

 private:
  // Owns a copy of the states taken when the list was made, so count and indexes keep agreeing if
  // the test assigns new states later.
  struct List final : audio::AudioSessionList {
    explicit List(std::vector<std::uint32_t> s) : states(std::move(s)) {}
    audio::AudioResult<std::size_t> count() override { return states.size(); }
    // Not range-checked: the index must be below count().
    audio::AudioResult<std::uint32_t> state(std::size_t index) override { return states[index]; }
    std::vector<std::uint32_t> states;
  };
  struct Manager final : audio::AudioSessionManager {
    explicit Manager(const std::vector<std::uint32_t>& s) : states(s) {}
    // Makes a new list from the current states on every call.
    audio::AudioResult<std::unique_ptr<audio::AudioSessionList>> sessions() override {
      return std::make_unique<List>(states);
    }
    const std::vector<std::uint32_t>& states;
  };
  struct Endpoint final : audio::AudioEndpoint {
    Endpoint(std::unique_ptr<audio::AudioEndpoint> e, const std::vector<std::uint32_t>& s)
        : inner(std::move(e)), states(s) {}
    audio::AudioResult<std::string> id() override { return inner->id(); }
    audio::AudioResult<std::string> friendly_name() override { return inner->friendly_name(); }
    audio::AudioResult<std::uint32_t> state() override { return inner->state(); }
    audio::AudioResult<audio::DataFlow> data_flow() override { return inner->data_flow(); }
    audio::AudioResult<std::unique_ptr<audio::AudioClient>> activate_client() override {
      return inner->activate_client();
    }
    // Does not ask the real endpoint, so the check can be tested where the system offers no
    // session lists.
    audio::AudioResult<std::unique_ptr<audio::AudioSessionManager>> activate_session_manager()
        override {
      return std::make_unique<Manager>(states);
    }
    std::unique_ptr<audio::AudioEndpoint> inner;
    const std::vector<std::uint32_t>& states;
  };
  struct Collection final : audio::EndpointCollection {
    Collection(std::unique_ptr<audio::EndpointCollection> c, const std::vector<std::uint32_t>& s)
        : inner(std::move(c)), states(s) {}
    audio::AudioResult<std::size_t> count() override { return inner->count(); }
    audio::AudioResult<std::unique_ptr<audio::AudioEndpoint>> item(std::size_t index) override {
      auto endpoint = inner->item(index);
      if (!endpoint) return std::unexpected(endpoint.error());
      // Wraps the real endpoint so that its id and state stay genuine while its session manager is
      // replaced.
      return std::make_unique<Endpoint>(std::move(*endpoint), states);
    }
    std::unique_ptr<audio::EndpointCollection> inner;
    const std::vector<std::uint32_t>& states;
  };
  struct Enumerator final : audio::DeviceEnumerator {
    Enumerator(std::unique_ptr<audio::DeviceEnumerator> e, const std::vector<std::uint32_t>& s)
        : inner(std::move(e)), states(s) {}
    audio::AudioResult<std::unique_ptr<audio::EndpointCollection>> endpoints(
        audio::DataFlow flow, std::uint32_t mask) override {
      auto collection = inner->endpoints(flow, mask);
      if (!collection) return std::unexpected(collection.error());
      return std::make_unique<Collection>(std::move(*collection), states);
    }
    // Returns the real endpoint unwrapped, so its session manager is the system's own. The
    // scripted states apply to endpoints reached through endpoints().
    audio::AudioResult<std::unique_ptr<audio::AudioEndpoint>> default_endpoint(
        audio::DataFlow flow) override {
      return inner->default_endpoint(flow);
    }
    std::unique_ptr<audio::DeviceEnumerator> inner;
    const std::vector<std::uint32_t>& states;
  };

  std::unique_ptr<audio::AudioSystem> inner_;
};

// The cable's capture endpoint's id, read on a thread of its own apartment.
std::string cable_output_id(audio::AudioSystem& system) {
  std::string id;
  // The lambda returns void, as the ASSERT macros require; they could not stand directly in a
  // function that returns a string. A failed one leaves just the lambda, so the id stays empty and
  // the caller has to notice. The join comes before the id is read, so the two threads do not race
  // on it.
  std::thread([&] {
    ASSERT_TRUE(init_wasapi_com(system).has_value());
    auto enumerator = system.create_enumerator();
    ASSERT_TRUE(enumerator.has_value());
    auto found = find_vb_cable_output(**enumerator, "CABLE Output");
    ASSERT_TRUE(found.has_value()) << found.error().message;
    id = found->endpoint->id().value_or("");
  }).join();
  return id;
}

// Runs the check against a real endpoint id with scripted session states. One active session makes
// the microphone busy; inactive and expired ones, or no sessions, leave it idle.
TEST(BridgeOnWasapi, TheConsumerCheckCountsActiveSessionsOfTheRealCableEndpoint) {
  auto system = std::make_shared<SessionDouble>(audio::make_wasapi_audio_system());
  const std::string id = cable_output_id(*system);
  // Catches a failed lookup here, since the assertions in the helper's thread do not end this
  // test.
  ASSERT_FALSE(id.empty());
  std::thread([&] {
    ASSERT_TRUE(init_wasapi_com(*system).has_value());
    const struct {
      std::vector<std::uint32_t> states;
      std::optional<bool> idle;  // none: the check fails
    } cases[] = {
        {{}, true},
        {{audio::kSessionStateInactive, audio::kSessionStateExpired}, true},
        {{audio::kSessionStateInactive, audio::kSessionStateActive}, false},
        {{audio::kSessionStateActive}, false},
        {{audio::kSessionStateInactive, 7}, std::nullopt},
    };
    for (const auto& c : cases) {
      // Set before the check, because the list copies the states when it is requested. For
      // inactive followed by active, the list reports two sessions, the second one active, so the
      // expected answer is false.
      system->states = c.states;
      auto idle = check_virtual_mic_idle(*system, id);
      if (c.idle) {
        ASSERT_TRUE(idle.has_value()) << idle.error().message;
        EXPECT_EQ(*idle, *c.idle) << c.states.size();
      } else {
        // State 7 is not one of the session states Windows defines. The check must report an error
        // for it instead of calling the microphone idle on the strength of the inactive session
        // beside it.
        EXPECT_FALSE(idle.has_value());
      }
    }
    // The scripted states still hold the 7 from the last case, so failure alone would prove
    // little. Comparing the message shows that the lookup of the id is what failed.
    EXPECT_EQ(check_virtual_mic_idle(*system, "{0.0.1.00000000}.{gone}").error().message,
              "Virtual microphone no longer available");
    // COM apartments belong to a thread, so leaving has to happen on the thread that joined, after
    // its last audio call.
    system->leave_apartment();
  }).join();
}

// Uses the plain system without the double, so the error comes from Wine itself. It first pins
// down the error of a single check, then what the monitor makes of it.
TEST(BridgeOnWasapi, ASessionListWineCannotGiveCountsAsARecordingProgram) {
  if (!testing::under_wine()) GTEST_SKIP() << "Windows lists the sessions";
  std::shared_ptr<audio::AudioSystem> system = audio::make_wasapi_audio_system();
  const std::string id = cable_output_id(*system);
  std::thread([&] {
    ASSERT_TRUE(init_wasapi_com(*system).has_value());
    auto idle = check_virtual_mic_idle(*system, id);
    ASSERT_FALSE(idle.has_value());
    // The expected text is built from the error code, which ties the message to "not implemented"
    // and rules out an unrelated failure such as a missing endpoint.
    EXPECT_EQ(idle.error().message, audio::AudioError{kENotImpl}.describe());
    system->leave_apartment();
  }).join();
  // Nobody records from the cable, yet the monitor cannot tell, so the bridge never pauses.
  auto monitor = spawn_consumer_monitor(system, id);
  ASSERT_TRUE(monitor.has_value()) << monitor.error().message;
  // Read straight after spawning, with no wait for a poll, so the monitor must report active
  // whether or not its first check has already run.
  EXPECT_TRUE((*monitor)->active());
}

}  // namespace
}  // namespace nyra
