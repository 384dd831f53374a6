/*
 * Collects dictionary terms from source roots: git's branch and file listings, the words cut out
 * of those names, and what the vault reader returns. The ref of a term made from git's output is
 * the whole branch name or path, so a single word still leads back to it. Repeats stay in while
 * gathering; join_distinct_terms drops them when add_to_dictionary merges the terms. The
 * common-word list is the state shared between callers, and its mutex covers the first load and
 * the handover of the pointer, not the lookups.
 */
#include "sources/vocabulary.h"
#include "sources/vocabulary_test_hooks.h"

#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_set>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "sources/git.h"
#include "sources/roots.h"
#include "sources/vault.h"
#include "sources/vault_note.h"

namespace korvel {
namespace {

using WordSet = std::unordered_set<std::string>;

// The common-word list: loaded once by the first caller that needs it (the
// others wait on the mutex), or replaced by set_word_list_path.
struct WordList {
  std::mutex mu;
  std::shared_ptr<const WordSet> words;  // guarded by mu; null until loaded
};

WordList& word_list() {
  static WordList list;
  return list;
}

std::shared_ptr<const WordSet> load_words(const std::filesystem::path& path) {
  auto words = std::make_shared<WordSet>();
  auto text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return words;  // no list: every long piece is a word
  for (auto& line : split_lines(*text)) words->insert(lower_ascii(line));
  return words;
}

// A failed load leaves an empty set rather than null, so the file is not tried again on later
// calls. The returned pointer keeps its set alive even if set_word_list_path swaps in another one
// meanwhile.
std::shared_ptr<const WordSet> common_words() {
  auto& list = word_list();
  std::lock_guard<std::mutex> lock(list.mu);
  if (!list.words) list.words = load_words(kDefaultWordList);
  return list.words;
}

bool is_separator(char c) { return c == '/' || c == '-' || c == '_' || c == '.'; }

}  // namespace

void set_word_list_path(const std::filesystem::path& path) {
  // Read before the lock is taken, so that callers of common_words don't wait on this file.
  auto words = load_words(path);
  auto& list = word_list();
  std::lock_guard<std::mutex> lock(list.mu);
  list.words = std::move(words);
}

std::vector<std::string> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  std::vector<std::string> lines;
  for (const auto& line : split_lines(git_output(folder, args, GitPaths::kAsConfigured))) {
    std::string_view trimmed = trim_white(line);
    if (!trimmed.empty()) lines.emplace_back(trimmed);
  }
  return lines;
}

std::vector<std::string> split_identifier(std::string_view name) {
  std::vector<std::string> words;
  size_t start = 0;
  // Runs one step past the end so that the last piece is closed like the others: "fix/login-retry"
  // gives "fix" (too short), "login" and, at i == 15, "retry".
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && !is_separator(name[i])) continue;
    std::string_view piece = name.substr(start, i - start);
    start = i + 1;
    // Also drops the empty pieces that doubled, leading or trailing separators leave, before the
    // word list is asked for.
    if (piece.size() < 4) continue;
    auto common = common_words();
    if (!common->empty() && common->contains(lower_ascii(piece))) continue;
    words.emplace_back(piece);
  }
  return words;
}

std::vector<Term> repo_terms(const std::string& root) {
  std::vector<Term> terms;
  terms.push_back({project_name(root), root, EntityKind::kProject});
  for (const auto& branch : run_git(root, {"branch", "--format=%(refname:short)"})) {
    terms.push_back({branch, branch, EntityKind::kBranch});
    for (auto& word : split_identifier(branch)) terms.push_back({std::move(word), branch, EntityKind::kBranch});
  }
  for (const auto& file : run_git(root, {"ls-files"})) {
    // For a file at the top of the root rfind gives npos, and npos + 1 wraps to 0, so the name is
    // the whole path.
    std::string name = file.substr(file.rfind('/') + 1);
    terms.push_back({file, file, EntityKind::kFile});
    terms.push_back({name, file, EntityKind::kFile});
    for (auto& word : split_identifier(name)) terms.push_back({std::move(word), file, EntityKind::kFile});
  }
  return terms;
}

std::vector<Term> gather_root_terms(const std::vector<std::string>& roots) {
  std::vector<Term> terms;
  for (const auto& root : roots) {
    auto repo = repo_terms(root);
    auto vault = read_vault(root, git_ls_files(root));
    terms.insert(terms.end(), std::make_move_iterator(repo.begin()), std::make_move_iterator(repo.end()));
    terms.insert(terms.end(), std::make_move_iterator(vault.terms.begin()), std::make_move_iterator(vault.terms.end()));
  }
  return terms;
}

std::vector<Term> join_distinct_terms(const std::vector<Term>& current, const std::vector<Term>& added) {
  std::vector<Term> out;
  out.reserve(current.size() + added.size());
  // The keys are views into `current` and `added`, which must stay unchanged until the loop ends;
  // `out` gets copies.
  std::set<std::tuple<std::string_view, EntityKind, std::string_view>> kept;
  for (const auto* list : {&current, &added}) {
    for (const auto& term : *list) {
      // The same text under another kind or ref is a different key, so both terms stay.
      if (kept.emplace(term.text, term.kind, term.ref).second) out.push_back(term);
    }
  }
  return out;
}

void add_to_dictionary(Dictionary& dictionary, const std::vector<Term>& added) {
  auto joined = join_distinct_terms(dictionary.terms(), added);
  // Nothing new (and nothing repeated before): the dictionary built from the
  // joined list is the one already there.
  if (joined.size() == dictionary.terms().size()) return;
  dictionary = build_dictionary(joined);
}

}  // namespace korvel
