// Every file of the fuzzers' corpus (fuzz/corpus/<target>/) run through the same entry points as
// the fuzzers, as one test each: what a fuzzer once found stays found, on every platform and in
// every build.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_entries.h"

namespace zrv::fuzz {
namespace {

namespace fs = std::filesystem;

struct TCorpusFile {
  const TTarget* target;
  fs::path path;
};

fs::path CorpusRoot() {
  std::string root = ZRV_FUZZ_CORPUS;
#ifdef _WIN32
  // The build hands over a Unix path; Wine maps the root file system to drive Z:.
  if (!root.empty() && root.front() == '/') root = "Z:" + root;
#endif
  return fs::path(root);
}

std::vector<TCorpusFile> CorpusFiles() {
  std::vector<TCorpusFile> files;
  for (const TTarget& target : Targets()) {
    std::vector<fs::path> paths;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(CorpusRoot() / target.name, error)) {
      if (entry.is_regular_file()) paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    for (const fs::path& path : paths) files.push_back({&target, path});
  }
  return files;
}

std::vector<std::uint8_t> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The hub's last launchers end with the test program, not with the process.
class THubRelease : public testing::Environment {
 public:
  void TearDown() override { ReleaseHub(); }
};
const testing::Environment* const kHubRelease = testing::AddGlobalTestEnvironment(new THubRelease);

class CorpusReplay : public testing::TestWithParam<TCorpusFile> {};

TEST(CorpusReplayTest, EveryTargetHasSeeds) {
  for (const TTarget& target : Targets()) {
    bool any = false;
    for (const TCorpusFile& file : CorpusFiles()) any = any || file.target == &target;
    EXPECT_TRUE(any) << "no corpus for " << target.name << " under " << CorpusRoot();
  }
}

TEST_P(CorpusReplay, HoldsEveryRule) {
  const TCorpusFile& file = GetParam();
  const std::vector<std::uint8_t> input = ReadAll(file.path);
  try {
    file.target->run(input.data(), input.size());
  } catch (const TBrokenRule& broken) {
    ADD_FAILURE() << file.path << ": " << broken.what();
  }
}

std::string TestName(const testing::TestParamInfo<TCorpusFile>& info) {
  std::string name = std::string(info.param.target->name) + "_" + info.param.path.stem().string();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusReplay, testing::ValuesIn(CorpusFiles()), TestName);

}  // namespace
}  // namespace zrv::fuzz
