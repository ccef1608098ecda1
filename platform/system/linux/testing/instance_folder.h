// Single-instance objects confined to one test's runtime folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/system/linux/linux_single_instance.h"

namespace nyra::system::testing {

// The objects as a program would make them with `env` as its whole environment. A later start
// takes only the answer that is there at once unless `answer_patience` says otherwise: the tests'
// holders mostly have no listener.
inline std::unique_ptr<SingleInstanceObjects> single_instance_with(
    std::map<std::string, std::string> env,
    std::chrono::milliseconds patience = std::chrono::milliseconds(2000),
    std::chrono::milliseconds answer_patience = std::chrono::milliseconds(0)) {
  return make_linux_single_instance({[env = std::move(env)](const char* name) -> const char* {
                                       const auto found = env.find(name);
                                       return found == env.end() ? nullptr : found->second.c_str();
                                     },
                                     patience, answer_patience});
}

// The objects with `runtime` as $XDG_RUNTIME_DIR and nothing else set.
inline std::unique_ptr<SingleInstanceObjects> single_instance_in(
    const std::filesystem::path& runtime) {
  return single_instance_with({{"XDG_RUNTIME_DIR", runtime.string()}});
}

}  // namespace nyra::system::testing
