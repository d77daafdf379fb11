// Built into ZRVAgent only when ThreadSanitizer instruments the build (agent/CMakeLists.txt).
// The exit order and the second-instance check end the process at once, leaving launcher threads
// behind on purpose; ThreadSanitizer would report them as leaked and change the exit code.
// The run-time looks this hook up by its name, which is reserved to the implementation.
extern "C" const char* __tsan_default_options() {  // NOLINT(bugprone-reserved-identifier)
  return "report_thread_leaks=0";
}
