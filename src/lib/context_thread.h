// The start-up thread that builds the application context.
//
// The context is built once, on a thread of its own with an 8 MiB stack, while start-up waits for
// it. A fault in the builder ends the process with one line on standard error and exit code 101;
// running out of memory ends it at once, without that line.
#pragma once

#include <cstddef>
#include <functional>

#include "src/context/context.h"

namespace nyra {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
inline constexpr std::string_view kContextThreadName = "nyra-nc-context";
inline constexpr int kContextFailureStatus = 101;
inline constexpr std::string_view kContextFailureLine =
    "Nyra NC: the generated application context failed during its creation";

using ContextBuilder = std::function<AppContext(EmbeddedAssets assets)>;

// The thread's whole work: hands the asset set to `generated_context` and returns its context.
AppContext generated_context_thread_main(EmbeddedAssets assets);

// Runs `build` (by default `generated_context_thread_main`) on the start-up thread and returns the
// context it made. A thread that cannot be created is the fault "unable to create thread with
// 8MiB stack: <reason>". Thread: main; waits without a time limit.
AppContext build_context_on_startup_thread(EmbeddedAssets assets, const ContextBuilder& build = {});

}  // namespace nyra
