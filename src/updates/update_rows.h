// The dispatcher's rows of the two update commands: each runs its command as one task on the
// runtime and answers the page's call.
//
// `check_nc_update` resolves with null or the `UpdateInfo` record and rejects with its sentence.
// `install_nc_update` rejects with its sentence and never resolves: on success the process ends. A
// fault that ends either task (the permit is given back on the way) rejects with the sentence of
// the step it ended: the updater's own text never reaches the page.
#pragma once

#include "platform/shell/shell.h"
#include "src/runtime/runtime.h"
#include "src/updates/updater_plugin.h"

namespace nyra::updates {

// Thread: main (where the dispatcher runs); the work runs on `runtime`.
void spawn_check_nc_update(shell::App& app, Runtime& runtime, ReleaseInstance release,
                           shell::Reply reply);
void spawn_install_nc_update(shell::App& app, Runtime& runtime, ReleaseInstance release,
                             shell::Reply reply);

}  // namespace nyra::updates
