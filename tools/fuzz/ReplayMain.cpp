// Runs a fuzz target over every file of its seed folders (or over the files
// given), so that the seeds replay in the normal test run without libFuzzer:
// `fuzz_replay <target> <folder or file>...`. The program holds several
// targets, listed in its table (ReplayTargets.h).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tools/fuzz/ReplayTargets.h"

namespace {

int RunFile(const korvexfuzz::ReplayTarget& target, const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", p.c_str());
    return 1;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  target.Run(bytes.data(), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const korvexfuzz::ReplayTarget* target = nullptr;
  for (const korvexfuzz::ReplayTarget* t = korvexfuzz::kReplayTargets; argc > 1 && t->Name != nullptr; ++t) {
    if (std::strcmp(t->Name, argv[1]) == 0) target = t;
  }
  if (target == nullptr) {
    std::fprintf(stderr, "usage: %s TARGET FOLDER_OR_FILE...; the targets are:", argv[0]);
    for (const korvexfuzz::ReplayTarget* t = korvexfuzz::kReplayTargets; t->Name != nullptr; ++t) {
      std::fprintf(stderr, " %s", t->Name);
    }
    std::fprintf(stderr, "\n");
    return 2;
  }
  int ran = 0, failed = 0;
  for (int i = 2; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg)) {
      for (const auto& e : std::filesystem::directory_iterator(arg))
        if (e.is_regular_file()) failed += RunFile(*target, e.path()), ++ran;
    } else {
      failed += RunFile(*target, arg), ++ran;
    }
  }
  if (ran == 0) {
    std::fprintf(stderr, "no seed files\n");
    return 1;
  }
  std::printf("%d seeds replayed\n", ran);
  return failed ? 1 : 0;
}
