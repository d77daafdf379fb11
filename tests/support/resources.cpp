/*
 * Compares two snapshots one way, from the later to the earlier, and joins what is new into one
 * text.
 */
#include "tests/support/resources.h"

namespace zrv::test {

std::string NewResources(const TResources& before, const TResources& after) {
  std::string text;
  auto add = [&text](const std::string& item) { text += (text.empty() ? "" : "; ") + item; };
  for (unsigned long id : after.threads) {
    if (before.threads.count(id) == 0) add("thread " + std::to_string(id));
  }
  for (const auto& [fd, target] : after.descriptors) {
    auto old = before.descriptors.find(fd);
    // A number reused for another target is reported; one reopened on the same target is not.
    if (old == before.descriptors.end() || old->second != target) {
      add("descriptor " + std::to_string(fd) + " -> " + target);
    }
  }
  return text;
}

}  // namespace zrv::test
