// The directory table and the order of all directories: the main
// directory of the settings first, then the table's entries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/paths.h"

namespace yx {

constexpr int kMaxDirs = 16;
constexpr size_t kDirNameSize = 128;

// Replaces the table by a new, empty one (YxCommCreate). False when no
// memory could be had: there is then no table until the next call.
bool ResetDirTable();
// Adds an entry. Refuses (false, table unchanged) when the table is full,
// the name has 128 or more characters or the path 260 or more.
bool AddCommDir(const char *dirName, const char *dirPath);
// Path of the named directory; the main directory for a null or empty
// name; null when no entry has that name.
const char *LookupDirPath(const char *dirName);
// Name of the directory holding `filePath`; null for the main directory
// and for a directory not in the table.
const char *LookupDirName(const char *filePath);

bool DirTableExists();
int DirCount();
const char *DirEntryName(int index);
const char *DirEntryPath(int index);

// The main directory first (name null), then the entries in the order they
// were added. `visit(name, path)` returns true to stop the walk.
template <typename Visit>
void ForEachCommDir(Visit visit);

}  // namespace yx

#include "core/settings.h"

template <typename Visit>
void yx::ForEachCommDir(Visit visit) {
  if (visit(static_cast<const char *>(nullptr), GetSettings().mainCommDir)) return;
  for (int i = 0; i < DirCount(); ++i)
    if (visit(DirEntryName(i), DirEntryPath(i))) return;
}
