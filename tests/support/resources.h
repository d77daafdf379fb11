// What a process holds of the system that a test could leave behind: its threads and its open
// descriptors (Linux) or handles (Windows), as the system reports them. Any thread.
#pragma once

#include <map>
#include <set>
#include <string>

namespace zrv::test {

struct TResources {
  // Thread ids: /proc/self/task (Linux), a thread snapshot of this process (Windows).
  std::set<unsigned long> threads;
  // Linux: each open descriptor with what it refers to (readlink of /proc/self/fd/N).
  std::map<int, std::string> descriptors;
  // Windows: GetProcessHandleCount (under Wine, which answers 0 there: this process's entries of
  // the system handle table); Linux: the number of descriptors.
  unsigned long handleCount = 0;
};

// This process's resources now.
TResources CurrentResources();

// What `after` holds that `before` did not, for a person to read ("thread 1234; descriptor 7 ->
// socket:[5678]"); empty when nothing. A thread or descriptor that `before` had and that ended
// meanwhile is no leak; a number reused for something new is not told apart. Windows handles are
// not compared: the system and the C run-time open some lazily, at the first use of what needs
// them, and keep them for the process (under Wine one or two in the first tests of a program),
// which a count cannot tell from a leak.
std::string NewResources(const TResources& before, const TResources& after);

// Starts the threads that the platform layer starts once and keeps for the whole process (Linux:
// the closer of untrusted descriptors), so that a count taken afterwards already has them.
void StartProcessWideThreads();

}  // namespace zrv::test
