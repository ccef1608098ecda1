/*
 * Runs the device listing, selection by id, name tests and cable finders against a simulated audio
 * system. A test describes its endpoints in a configuration, builds a rig from it, may inject a
 * fault for one operation, and compares the outcome. Error messages are compared as whole strings,
 * so a change of wording in the code under test has to be made here too. Tests that use an
 * enumerator directly join the apartment first, as the listing does for itself. The pure name
 * tests need no rig.
 */
#include "src/bridge/audio_devices.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/audio/sim/sim_audio.h"
#include "src/bridge/cable_endpoints.h"
#include "src/bridge/internal/unicode_lower.h"

namespace nyra {
namespace {

using audio::DataFlow;
using audio::sim::EndpointSpec;
using audio::sim::SimAudioSystem;
using audio::sim::SimConfig;
using audio::sim::SimOp;

// Leaves the endpoint state at its default; tests that need a disabled endpoint set it afterwards
// by index.
EndpointSpec spec(std::string id, std::string name, DataFlow flow, bool is_default = false) {
  EndpointSpec s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.flow = flow;
  s.is_default = is_default;
  return s;
}

// Enumeration order a…g, then render; names in several scripts and letter cases.
SimConfig fixture() {
  SimConfig config;
  config.endpoints = {
      spec("a", "Mic 2", DataFlow::kCapture),
      spec("b", "Mic", DataFlow::kCapture),
      spec("c", "CABLE Output (VB-Audio Virtual Cable)", DataFlow::kCapture),
      spec("d", "Микрофон ГАРНИТУРЫ", DataFlow::kCapture, true),
      spec("e", "mic", DataFlow::kCapture),
      spec("f", "", DataFlow::kCapture),  // its name cannot be read
      spec("g", "Headset (Bluetooth Hands-Free AG Audio)", DataFlow::kCapture),
      spec("h", "Old Virtual Mic", DataFlow::kCapture),
      spec("r1", "Speakers", DataFlow::kRender, true),
      spec("r2", "CABLE Input (VB-Audio Virtual Cable)", DataFlow::kRender),
      spec("r3", "ΣΤΟΥΝΤΙΟ STREAMING", DataFlow::kRender),
  };
  // Index 7 is "h". Its name holds "virtual", so if disabled endpoints were listed it would show
  // up right after "c". Inserting a spec before it shifts the index.
  config.endpoints[7].state = audio::kDeviceStateDisabled;
  return config;
}

// Each rig owns a separate system, so a fault injected in one test or table row does not reach the
// next.
struct Rig {
  std::shared_ptr<SimAudioSystem> system;
  explicit Rig(SimConfig config = fixture())
      : system(*SimAudioSystem::create(std::move(config),
                                       std::make_shared<audio::sim::ManualClock>())) {}
};

// The fixture's enumeration order differs from the expected order, so the sort has to do real
// work. Among the plain microphones the lowered names run "headset…", "mic", "mic", "mic 2",
// "unknown audio device", which gives g, b, e, a, f.
TEST(AudioDevices, ListOrderAndMarks) {
  Rig rig;
  auto devices = list_audio_devices_impl(*rig.system);
  ASSERT_TRUE(devices.has_value()) << devices.error().message;
  std::vector<std::string> order;
  for (const auto& d : *devices) order.push_back(d.id);
  // Capture first: virtual, default, then lower-cased names byte by byte (equal names keep the
  // enumeration order, a prefix first, the unreadable name under its stand-in text).
  EXPECT_EQ(order, (std::vector<std::string>{"c", "d", "g", "b", "e", "a", "f", "r2", "r3", "r1"}));
  const auto& list = *devices;
  EXPECT_TRUE(list[0].is_virtual);
  EXPECT_FALSE(list[0].is_default);
  EXPECT_TRUE(list[1].is_default);
  EXPECT_FALSE(list[1].is_virtual);
  EXPECT_EQ(list[6].name, "Unknown audio device");
  EXPECT_FALSE(list[6].is_virtual);
  EXPECT_TRUE(list[8].is_virtual);  // "streaming" in capitals of another script's name
  // The default speakers come last because the virtual mark outranks the default mark.
  EXPECT_TRUE(list[9].is_default);
  EXPECT_EQ(list[9].direction, AudioDirection::kRender);
  // Pins the key order and that Cyrillic text is written as plain UTF-8, not as escapes.
  EXPECT_EQ(serialize_audio_device(list[1]),
            R"({"id":"d","name":"Микрофон ГАРНИТУРЫ","direction":"capture","isDefault":true,)"
            R"("isVirtual":false})");
  EXPECT_EQ(serialize_audio_device_list({}), "[]");
  EXPECT_EQ(serialize_audio_device_list({list[9], list[9]}),
            "[" + serialize_audio_device(list[9]) + "," + serialize_audio_device(list[9]) + "]");
}

// Neither a failing default lookup nor a direction without endpoints may turn the listing into an
// error.
TEST(AudioDevices, ListWithoutRenderEndpointsOrDefaults) {
  SimConfig config;
  config.endpoints = {spec("x", "Mic", DataFlow::kCapture)};
  Rig rig(config);
  rig.system->inject_fault("", SimOp::kDefaultEndpoint, audio::kEFail);
  auto devices = list_audio_devices_impl(*rig.system);
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_FALSE((*devices)[0].is_default);
}

// The rows follow the order in which a listing runs: join, enumerator, collection, item, id. The
// last one fails on a render endpoint, after the capture pass has already filled the vector, and
// still the caller gets an error and no partial list.
TEST(AudioDevices, ListFailures) {
  const std::string e_fail = audio::AudioError{audio::kEFail}.describe();
  struct Case {
    const char* endpoint;
    SimOp op;
    std::string text;
  };
  const Case cases[] = {
      {"", SimOp::kJoinApartment, "Не удалось инициализировать WASAPI: " + e_fail},
      {"", SimOp::kCreateEnumerator, "WASAPI: " + e_fail},
      {"", SimOp::kEnumerate, "Не удалось прочитать аудиоустройства: " + e_fail},
      {"e", SimOp::kItem, "Аудиоустройство: " + e_fail},
      {"r2", SimOp::kGetId, "Идентификатор аудиоустройства: " + e_fail},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.system->inject_fault(c.endpoint, c.op, audio::kEFail);
    std::thread([&] {  // a fresh thread: no apartment joined yet
      auto devices = list_audio_devices_impl(*rig.system);
      // A fatal assertion returns only from this lambda, so the thread still ends normally and the
      // loop goes on to the next row.
      ASSERT_FALSE(devices.has_value());
      EXPECT_EQ(devices.error().message, c.text);
    })
        .join();
  }
}

TEST(AudioDevices, SelectByIdExactlyAmongActiveEndpoints) {
  Rig rig;
  // Selection does not join the apartment itself, so the test has to do it before creating the
  // enumerator.
  ASSERT_TRUE(init_wasapi_com(*rig.system));
  auto enumerator = std::move(*rig.system->create_enumerator());
  auto found = select_device_by_id(*enumerator, AudioDirection::kCapture, "d", "микрофон");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found->endpoint->id(), "d");

  struct Case {
    const char* id;
    const char* label;
    const char* text;
  };
  // The first two rows differ from the real id "d" only by letter case and by a leading space, so
  // any normalizing of ids would break them.
  const Case cases[] = {
      {"D", "микрофон", "Выбранное устройство «микрофон» больше недоступно"},
      {" d", "микрофон", "Выбранное устройство «микрофон» больше недоступно"},
      {"h", "microphone", "Выбранное устройство «microphone» больше недоступно"},  // disabled
      {"r1", "микрофон", "Выбранное устройство «микрофон» больше недоступно"},     // a render id
  };
  for (const Case& c : cases) {
    auto missing = select_device_by_id(*enumerator, AudioDirection::kCapture, c.id, c.label);
    ASSERT_FALSE(missing.has_value()) << c.id;
    EXPECT_EQ(missing.error().message, c.text);
  }
  // An endpoint whose id cannot be read is passed over; a failing enumeration names the label.
  rig.system->inject_fault("a", SimOp::kGetId, audio::kEFail);
  // "a" precedes "b" in the fixture, so the search meets the unreadable id before it reaches the
  // match.
  EXPECT_TRUE(select_device_by_id(*enumerator, AudioDirection::kCapture, "b", "микрофон"));
  rig.system->inject_fault("", SimOp::kEnumerate, audio::kAudclntEServiceNotRunning, 1);
  EXPECT_EQ(
      select_device_by_id(*enumerator, AudioDirection::kCapture, "b", "microphone").error().message,
      "Не удалось прочитать microphone: " +
          audio::AudioError{audio::kAudclntEServiceNotRunning}.describe());
}

// Lowering depends on context and may change the length: a sigma becomes "ς" at the end of a word
// and "σ" elsewhere, and the two bytes of "İ" become three. Offsets into a lowered name therefore
// do not carry over to the original.
TEST(DeviceNames, FullUnicodeLowerCasing) {
  using bridge_internal::unicode_lower;
  EXPECT_EQ(unicode_lower("ГОЛОВНОЙ Телефон"), "головной телефон");
  EXPECT_EQ(unicode_lower("ΟΔΟΣ ΣΑΣ"), "οδος σας");  // final sigma
  EXPECT_EQ(unicode_lower("İ"), "i\xCC\x87");        // i with combining dot above
}

// Having "cable input" and "vb-audio" in the name is not enough: the row that also mentions
// CABLE-B has both and is still refused. In "VB-AUDİO" the combining dot lands between "i" and
// "o", so the lowered text no longer contains "vb-audio". No row counts as both input and output.
TEST(DeviceNames, CableNameTests) {
  struct Case {
    const char* name;
    bool input, output;
  };
  const Case cases[] = {
      {"CABLE Input (VB-Audio Virtual Cable)", true, false},
      {"CABLE Output (VB-Audio Virtual Cable)", false, true},
      {"cAbLe InPuT (vb-AUDIO)", true, false},
      {"Cable Input (Virtual Cable)", true, false},  // no "vb-audio", but "virtual cable"
      {"Cable Input (Realtek)", false, false},       // neither
      {"CABLE Input CABLE-B Input (VB-Audio)", false, false},
      {"CABLE-A Input (VB-Audio Cable A)", false, false},
      {"CABLE-C Output (VB-Audio Cable C)", false, false},
      {"CABLE INPUT (VB-AUDİO)", false, false},  // İ lower-cases to i + combining dot
      {"КАБЕЛЬ CABLE OUTPUT ΣΥΣΚΕΥΗ (VIRTUAL CABLE)", false, true},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_vb_cable_input_name(c.name), c.input) << c.name;
    EXPECT_EQ(is_vb_cable_output_name(c.name), c.output) << c.name;
  }
}

// The second row holds none of the Latin keywords, so it passes only if Cyrillic capitals are
// lowered before the search. Both predicates run on every row, which also shows that a hands-free
// keyword does not imply a virtual one or the reverse.
TEST(DeviceNames, HandsFreeAndVirtualKeywords) {
  struct Case {
    const char* name;
    bool hands_free, is_virtual;
  };
  const Case cases[] = {
      {"Головной телефон (Bluetooth)", true, false},
      {"ГОЛОВНОЙ ТЕЛЕФОН (Jabra)", true, false},
      {"Headset (Bluetooth Hands-Free AG Audio)", true, false},
      {"HANDS-FREE mic", true, false},
      {"Microphone (Realtek(R) Audio)", false, false},
      {"Voicemeeter Out B1", false, true},
      {"Steam Streaming Microphone", false, true},
      {"Orvalis Mic", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_hands_free_name(c.name), c.hands_free) << c.name;
    EXPECT_EQ(is_virtual_device_name(c.name), c.is_virtual) << c.name;
  }
}

// Four endpoints look like candidates: the first is disabled, the second is the A variant, and the
// last two both match, so "in-1" wins by enumeration order.
TEST(CableEndpoints, FindersTakeTheFirstMatchAmongActiveEndpoints) {
  SimConfig config;
  config.endpoints = {
      spec("in-disabled", "CABLE Input (VB-Audio Virtual Cable)", DataFlow::kRender),
      spec("in-a", "CABLE-A Input (VB-Audio Cable A)", DataFlow::kRender),
      spec("in-1", "CABLE Input (VB-Audio Virtual Cable)", DataFlow::kRender),
      spec("in-2", "CABLE Input (Virtual Cable)", DataFlow::kRender),
      spec("unreadable", "", DataFlow::kRender),
  };
  // Set before the rig is built, because the rig takes a copy of the configuration and later
  // changes here would not reach it.
  config.endpoints[0].state = audio::kDeviceStateDisabled;
  Rig rig(config);
  ASSERT_TRUE(init_wasapi_com(*rig.system));
  auto enumerator = std::move(*rig.system->create_enumerator());
  auto input = find_vb_cable_input(*enumerator, "CABLE Input");
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(*input->endpoint->id(), "in-1");
  EXPECT_EQ(input->name, "CABLE Input (VB-Audio Virtual Cable)");

  // The configuration has render endpoints only, so the output search ends without a match. The
  // message starts with the label exactly as passed in.
  auto output = find_vb_cable_output(*enumerator, "CABLE Output (VB-CABLE virtual microphone)");
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().message,
            "CABLE Output (VB-CABLE virtual microphone) не найден. Убедитесь, что обычный VB-CABLE "
            "установлен и включён");

  // An endpoint that cannot be opened stops the search with an error; it does not fall through to
  // "in-2", which would have matched.
  rig.system->inject_fault("in-1", SimOp::kItem, audio::kEFail, 1);
  EXPECT_EQ(find_vb_cable_input(*enumerator, "CABLE Input").error().message,
            "Не удалось прочитать CABLE Input: " + audio::AudioError{audio::kEFail}.describe());
}

// Apartment membership belongs to a thread, so each scenario runs in a new one and starts without
// an apartment.
TEST(CableEndpoints, ApartmentJoinAcceptsAnExistingApartment) {
  Rig rig;
  std::thread([&] {
    EXPECT_TRUE(init_wasapi_com(*rig.system));
    // A repeated join on the same thread has to count as success, since each listing joins again.
    EXPECT_TRUE(init_wasapi_com(*rig.system));
  }).join();
  std::thread([&] {
    ASSERT_TRUE(rig.system->join_apartment(audio::Apartment::kSingleThreaded));
    EXPECT_TRUE(init_wasapi_com(*rig.system));
    // Still single-threaded: joining that kind again only counts.
    EXPECT_EQ(*rig.system->join_apartment(audio::Apartment::kSingleThreaded), audio::kSFalse);
  }).join();
  // Accepting an existing apartment must not hide real failures: running out of memory still comes
  // back as an error with its description.
  rig.system->inject_fault("", SimOp::kJoinApartment, audio::kEOutOfMemory, 1);
  std::thread([&] {
    EXPECT_EQ(init_wasapi_com(*rig.system).error().message,
              "Не удалось инициализировать WASAPI: " +
                  audio::AudioError{audio::kEOutOfMemory}.describe());
  }).join();
}

}  // namespace
}  // namespace nyra
