// The words each source root contributes to the vocabulary: its project name,
// branch names, tracked file names and the distinctive words in them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "local/dictionary.h"
#include "local/event.h"

namespace korvel {

// The system word list used to drop common words.
inline constexpr const char* kDefaultWordList = "/usr/share/dict/words";

// Runs `git -C folder args...` (git_output, paths as configured) and returns
// its output lines, trimmed of white space, empty lines dropped. Empty on any
// failure.
std::vector<std::string> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args);

// The words of a name: pieces between '/', '-', '_' and '.', at least 4 bytes
// long and not (ASCII lower-cased) in the word list; a kept word keeps its case.
std::vector<std::string> split_identifier(std::string_view name);

// The terms of one root: the project term, then each local branch with its
// words, then each tracked file's path, file name and file-name words.
// Never fails (a plain folder gives the project term alone).
std::vector<Term> repo_terms(const std::string& root);

// For each root in order: repo_terms, then the vault reader's terms over the
// root's file list. Never fails; takes no lock.
std::vector<Term> gather_root_terms(const std::vector<std::string>& roots);

// `current` followed by `added`, keeping only the first of terms that are
// equal (same text, kind and ref), order otherwise kept.
std::vector<Term> join_distinct_terms(const std::vector<Term>& current, const std::vector<Term>& added);

// Joins `added` to the dictionary's terms (join_distinct_terms) and builds it
// again, unless no term of `added` is new to it.
// Requires: the dictionary lock (the caller passes the dictionary).
void add_to_dictionary(Dictionary& dictionary, const std::vector<Term>& added);

}  // namespace korvel
