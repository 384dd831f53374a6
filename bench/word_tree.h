// The folder of plain text files that the search benchmarks import: `files`
// files of 30 lines each, spread over 40 folders, drawn from eight words so
// that every word matches many lines.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

inline void make_word_tree(const std::filesystem::path& root, int files) {
  static const char* words[] = {"parser", "socket", "budget", "invoice", "kernel", "widget", "ledger", "gamma"};
  for (int i = 0; i < files; ++i) {
    std::filesystem::path file = root / fmt::format("d{}", i % 40) / fmt::format("f{}.txt", i);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file);
    for (int line = 0; line < 30; ++line) {
      out << fmt::format("line {} of file {} talks about {} and {} number {}\n", line, i, words[(i + line) % 8],
                         words[(i * 3 + line) % 8], i * line);
    }
  }
}
