// A disk that fills up on demand, for SQLite: a file layer over the default
// one, made the process's default the first time a FullDisk is made, whose
// writes fail with SQLITE_FULL ("database or disk is full") while the disk is
// full. Every connection opened after that goes through it, the product's
// own included; while the disk has room it only passes calls through.
//
// In WAL mode a transaction's pages reach the disk at its commit, so filling
// the disk between a transaction's statements and its commit makes exactly
// the commit fail.
#pragma once

#include <string>

namespace korvel::testing {

class FullDisk {
 public:
  FullDisk();   // installs the layer once per process; the disk starts with room
  ~FullDisk();  // the disk has room again
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  // From now on, writes to files whose path contains `part` (every file when
  // empty; "korvel.sqlite" also names its -wal and -journal files) fail.
  void fill(const std::string& part = "");
  // Space is back: every write goes through again.
  void free_space();
  // Writes refused since the last fill.
  int refused_writes() const;
};

}  // namespace korvel::testing
