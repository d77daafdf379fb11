// Whether a pipe name is already served by some other process. TPipeServer cannot say so: it keeps
// trying to create a pipe it cannot have, by design. The probe asks the system the way a second
// server would, and leaves nothing behind.
//
// Windows: creating the first instance of \\.\pipe\NAME (FILE_FLAG_FIRST_PIPE_INSTANCE) is refused
// while any instance of that name exists, whoever owns it. Linux: the RunAs server's pipe NAME is
// the path socket $ZRV_RUNAS_DIR/NAME, taken while a live server holds its lock file
// (platform/os/places_posix.h; the lock is only tried, never created) or something listens on the
// socket file (a server that takes no such lock; the probe's connection is closed at once).
//
// The answer can be stale at once (another server may take the name right after); callers use it
// only to report a clear error before serving.
#pragma once

#include <string>

namespace runas_sim {

enum class TNameState { Free, Taken, Unknown };

TNameState ProbePipeName(const std::string& name);

// Why the RunAs server's pipes cannot be served at all as configured, before anything is looked
// up ("" when they can). Linux: a relative (or otherwise not plain absolute) ZRV_RUNAS_DIR.
std::string PlaceProblem();

}  // namespace runas_sim
