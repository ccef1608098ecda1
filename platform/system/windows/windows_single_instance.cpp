/*
 * Decides whether this process is the first with a given id, using two named kernel objects. claim
 * makes or opens the event, then the mutex, and whether the mutex already existed decides the
 * result: a later claimant signals the event and drops both handles, while the first keeps the
 * event as its channel and the mutex as its lease.
 */
#include "platform/system/windows/windows_single_instance.h"

#include <windows.h>

#include <string>
#include <utility>

#include "platform/system/windows/windows_handle.h"
#include "platform/system/windows/windows_text.h"

namespace nyra::system {
namespace {

constexpr std::string_view kEventError = "Cannot create instance activation event: ";
constexpr std::string_view kLeaseError = "Cannot acquire instance lease: ";
constexpr std::string_view kActivateError = "Cannot activate existing instance: ";

// Call it straight after the failing API call, before anything else can change the thread's last
// error.
std::string last_error_text(std::string_view prefix) {
  return std::string(prefix) + windows_error_text(::GetLastError());
}

class WindowsActivationChannel final : public ActivationChannel {
 public:
  explicit WindowsActivationChannel(WindowsHandle event) : event_(std::move(event)) {}

  Wait wait(std::chrono::milliseconds limit) override {
    // A negative limit becomes a poll with 0. Limits from 4294967295 ms up are cut to 4294967294,
    // because INFINITE itself would never time out.
    const auto count = limit.count() < 0 ? 0 : limit.count();
    const DWORD timeout = count >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(count);
    switch (::WaitForSingleObject(event_.get(), timeout)) {
      case WAIT_OBJECT_0:
        return Wait::kSignalled;
      case WAIT_TIMEOUT:
        return Wait::kTimedOut;
      default:
        return Wait::kFailed;
    }
  }

  Result<> signal() override {
    if (!::SetEvent(event_.get())) return fail(last_error_text(kActivateError));
    return {};
  }

 private:
  WindowsHandle event_;
};

class WindowsInstanceLease final : public InstanceLease {
 public:
  explicit WindowsInstanceLease(WindowsHandle mutex) : mutex_(std::move(mutex)) {}

  // Closing the handle is enough to give up the lease, as the mutex was never owned by a thread.
  void release() override { mutex_.reset(); }

 private:
  WindowsHandle mutex_;
};

class WindowsSingleInstance final : public SingleInstanceObjects {
 public:
  Result<InstanceClaim> claim(std::string_view instance_id) override {
    const std::wstring id = wide_from_utf8(instance_id);
    const std::wstring event_name = L"Local\\" + id + L"-activate";
    const std::wstring mutex_name = L"Local\\" + id + L"-instance";

    // Made before the mutex, so the event is already there when the mutex becomes visible to
    // others. A signal sent before the holder waits stays set until it does.
    WindowsHandle event(::CreateEventW(nullptr, FALSE, FALSE, event_name.c_str()));
    if (!event.valid()) return fail(last_error_text(kEventError));

    WindowsHandle mutex(::CreateMutexW(nullptr, FALSE, mutex_name.c_str()));
    // Read at once: any later call may overwrite it.
    const DWORD mutex_error = ::GetLastError();
    if (!mutex.valid()) return fail(std::string(kLeaseError) + windows_error_text(mutex_error));

    if (mutex_error == ERROR_ALREADY_EXISTS) {
      // The event we opened is the holder's: one signal wakes its listener.
      if (!::SetEvent(event.get())) return fail(last_error_text(kActivateError));
      // Both local handles close here, so this claimant does not keep the mutex alive after the
      // holder lets go.
      return OtherInstance{};
    }
    return FirstInstance{std::make_shared<WindowsActivationChannel>(std::move(event)),
                         std::make_unique<WindowsInstanceLease>(std::move(mutex))};
  }
};

}  // namespace

std::unique_ptr<SingleInstanceObjects> make_windows_single_instance() {
  return std::make_unique<WindowsSingleInstance>();
}

}  // namespace nyra::system
