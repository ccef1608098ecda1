/*
 * Runs the context builder on a named thread while the caller blocks in the join. The result comes
 * back through an optional in the caller's frame, and an empty optional counts as failure just
 * like a faulted thread.
 */
#include "src/lib/context_thread.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>

#include "base/core/fault.h"
#include "base/core/named_thread.h"

namespace nyra {

AppContext generated_context_thread_main(EmbeddedAssets assets) {
  return generated_context(std::move(assets));
}

AppContext build_context_on_startup_thread(EmbeddedAssets assets, const ContextBuilder& build) {
  std::optional<AppContext> context;
  // Capturing `context` and `build` by reference relies on the join below; `mutable` lets the
  // lambda move out of its own copy of the assets.
  auto thread = NamedThread::spawn(
      std::string(kContextThreadName),
      [&context, &build, assets]() mutable {
        try {
          context.emplace(build ? build(std::move(assets))
                                : generated_context_thread_main(std::move(assets)));
        } catch (const std::bad_alloc&) {
          std::abort();  // out of memory: no outcome reaches start-up
        }
      },
      ThreadOptions{kContextThreadStack});
  if (!thread) raise_fault("unable to create thread with 8MiB stack: " + thread.error().message);
  const ThreadEnd end = thread->join();
  if (end.faulted || !context) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kContextFailureLine.size()),
                 kContextFailureLine.data());
    std::fflush(stderr);
    // `_Exit` skips static destructors and exit handlers, hence the explicit flush before it.
    std::_Exit(kContextFailureStatus);
  }
  return std::move(*context);
}

}  // namespace nyra
