// Single-instance objects confined to one test. A session's named objects are shared by every test
// process running at once, so each test's ids begin with the name of a folder of its own (its
// scratch folder, whose name is unique), as the Linux tests confine theirs to a runtime folder.
#pragma once

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/system/windows/windows_handle.h"
#include "platform/system/windows/windows_single_instance.h"

namespace nyra::system::testing {

// What the ids of the objects confined to `folder` begin with.
inline std::string instance_name_prefix(const std::filesystem::path& folder) {
  return folder.filename().string() + "-";
}

class PrefixedSingleInstance final : public SingleInstanceObjects {
 public:
  explicit PrefixedSingleInstance(std::string prefix)
      : prefix_(std::move(prefix)), real_(make_windows_single_instance()) {}
  Result<InstanceClaim> claim(std::string_view instance_id) override {
    return real_->claim(prefix_ + std::string(instance_id));
  }

 private:
  std::string prefix_;
  std::unique_ptr<SingleInstanceObjects> real_;
};

// The Windows objects as a program makes them, their names confined to `folder`.
inline std::unique_ptr<SingleInstanceObjects> single_instance_in(
    const std::filesystem::path& folder) {
  return std::make_unique<PrefixedSingleInstance>(instance_name_prefix(folder));
}

// A mutex under the name of the activation event of `instance_id` confined to `folder`, as another
// program might have taken it: claiming that id fails while the handle is open.
inline WindowsHandle take_activation_event_name(const std::filesystem::path& folder,
                                                std::string_view instance_id) {
  const std::string name =
      "Local\\" + instance_name_prefix(folder) + std::string(instance_id) + "-activate";
  return WindowsHandle(::CreateMutexA(nullptr, FALSE, name.c_str()));
}

}  // namespace nyra::system::testing
