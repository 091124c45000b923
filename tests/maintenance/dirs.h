// Directories for the maintenance tests: a communicator over a main
// directory and table entries, and paths of an exact length.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support.h"
#include "yxcomm.h"

namespace mnt {

inline YXCOMM Open(const std::string &mainDir, const std::vector<std::string> &entries = {}) {
  const std::string config = "CommDir=" + mainDir;
  YXCOMM comm = YxCommCreate(0, config.c_str());
  EXPECT_NE(comm, nullptr);
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string name = "DIR" + std::to_string(i);
    EXPECT_EQ(YxCommAddCommDir(comm, name.c_str(), entries[i].c_str()), 1);
  }
  return comm;
}

// A real directory under `base` whose path has exactly `length` characters.
inline std::string DirOfLength(const yxtest::TempDir &base, size_t length) {
  std::string path = base.path();
  while (path.size() < length) {
    size_t left = length - path.size() - 1;
    if (left > 60) left = 50;
    path += "/" + std::string(left, 'd');
  }
  std::filesystem::create_directories(path);
  return path;
}

inline void Touch(const std::string &path, const std::string &content = "x") {
  yxtest::WriteText(path, content);
}

}  // namespace mnt
