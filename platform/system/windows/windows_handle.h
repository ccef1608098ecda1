// Owns one kernel handle and closes it once; a failed close is ignored, as nothing can be done
// about it.
#pragma once

#include <windows.h>

#include <utility>

namespace nyra::system {

class WindowsHandle {
 public:
  WindowsHandle() = default;
  explicit WindowsHandle(HANDLE handle) : handle_(handle) {}
  WindowsHandle(WindowsHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  WindowsHandle& operator=(WindowsHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  WindowsHandle(const WindowsHandle&) = delete;
  WindowsHandle& operator=(const WindowsHandle&) = delete;
  ~WindowsHandle() { reset(); }

  HANDLE get() const { return handle_; }
  // Null and INVALID_HANDLE_VALUE both mean no handle: calls differ in which one they return.
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  // Gives the handle up without closing it, for a caller that closes it and checks the close.
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset() {
    if (valid()) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace nyra::system
