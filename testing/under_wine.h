// Whether a Windows test program runs under Wine, which answers some system calls differently
// from Windows (a test then checks what Wine can do). Windows builds only.
#pragma once

#include <windows.h>

namespace nyra::testing {

// Wine's ntdll exports its version; Windows' does not.
inline bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace nyra::testing
