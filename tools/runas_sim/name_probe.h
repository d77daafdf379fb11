// Whether a pipe name is already served by some other process. TPipeServer cannot say so: it keeps
// trying to create a pipe it cannot have, by design. The probe asks the system the way a second
// server would, and leaves nothing behind.
//
// Windows: creating the first instance of \\.\pipe\NAME (FILE_FLAG_FIRST_PIPE_INSTANCE) is refused
// while any instance of that name exists, whoever owns it. Linux: binding a SOCK_SEQPACKET socket
// at the abstract address "\0" + NAME fails with EADDRINUSE while another socket holds it.
//
// The answer can be stale at once (another server may take the name right after); callers use it
// only to report a clear error before serving.
#pragma once

#include <string>

namespace runas_sim {

enum class TNameState { Free, Taken, Unknown };

TNameState ProbePipeName(const std::string& name);

}  // namespace runas_sim
