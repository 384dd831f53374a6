// The source tree is a ladder: a folder of src/ includes only folders of a
// lower rank, plus itself, and no two modules (a folder's file stem, header
// and source together) include each other round a cycle; a module's test
// hooks header is included by its own source file alone. Reads every
// `#include "..."` of src/ as it stands on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Rank of every folder of src/ (main.cpp on top). Same-rank folders do not
// include each other.
const std::map<std::string, int>& ladder() {
  static const std::map<std::string, int> ranks = {
      {"base", 0},    {"platform", 1}, {"local", 2}, {"history", 3}, {"sources", 4}, {"search", 5}, {"service", 5},
      {"capture", 6}, {"calls", 7},    {"mcp", 8},   {"config", 8},  {"shell", 9},   {"app", 10},   {"main", 11},
  };
  return ranks;
}

// Includes allowed against the ladder or a cycle: {including file, included
// header} and one line on why.
struct Exception {
  std::string file;
  std::string header;
  std::string reason;
};
const std::vector<Exception> kExceptions = {};

bool excepted(const std::string& file, const std::string& header) {
  return std::any_of(kExceptions.begin(), kExceptions.end(),
                     [&](const Exception& e) { return file == e.file && header == e.header; });
}

struct Include {
  std::string file;    // as below src/, e.g. "local/store.cpp"
  std::string header;  // as written, e.g. "base/sqlite.h"
};

fs::path source_dir() { return fs::path(KORVEL_TEST_SOURCE_DIR).parent_path() / "src"; }

std::string folder_of(const std::string& path) {
  auto slash = path.find('/');
  return slash == std::string::npos ? "main" : path.substr(0, slash);
}

constexpr std::string_view kHooksSuffix = "_test_hooks";

// "local/store" for "local/store.cpp", "local/store.h" and the module's test
// hooks "local/store_test_hooks.h".
std::string module_of(const std::string& path) {
  std::string stem = fs::path(path).replace_extension().generic_string();
  if (stem.ends_with(kHooksSuffix)) stem.resize(stem.size() - kHooksSuffix.size());
  return stem;
}

// A module's test hooks header ("local/store_test_hooks.h") changes
// process-wide state for tests; in src/ only the module's own source file
// ("local/store.cpp") may include it, which defines what it declares.
bool hooks_include_allowed(const std::string& file, const std::string& header) {
  if (!fs::path(header).stem().string().ends_with(kHooksSuffix)) return true;
  return fs::path(file).extension() == ".cpp" && module_of(file) == module_of(header);
}

std::vector<Include> all_includes() {
  static const std::regex quoted(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<Include> out;
  const fs::path root = source_dir();
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    const std::string file = entry.path().lexically_relative(root).generic_string();
    std::ifstream in(entry.path());
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (std::regex_search(line, m, quoted)) out.push_back({file, m[1]});
    }
  }
  return out;
}

TEST(Layering, TheSourceFolderIsFoundAndHoldsTheLadder) {
  ASSERT_TRUE(fs::is_directory(source_dir())) << source_dir();
  for (const auto& entry : fs::directory_iterator(source_dir())) {
    if (!entry.is_directory()) continue;
    EXPECT_TRUE(ladder().contains(entry.path().filename().string()))
        << entry.path().filename() << " is not on the ladder: give it a rank";
  }
  EXPECT_GT(all_includes().size(), 100u);
}

TEST(Layering, NoIncludeClimbsTheLadder) {
  std::vector<std::string> climbs;
  for (const auto& inc : all_includes()) {
    const std::string from = folder_of(inc.file);
    const std::string to = folder_of(inc.header);
    if (to == "main" || from == to) continue;  // not one of our folders, or the folder itself
    if (!ladder().contains(to)) {
      climbs.push_back(inc.file + " includes " + inc.header + ": folder not on the ladder");
      continue;
    }
    if (ladder().at(to) < ladder().at(from) || excepted(inc.file, inc.header)) continue;
    climbs.push_back(inc.file + " (rank " + std::to_string(ladder().at(from)) + ") includes " + inc.header + " (rank " +
                     std::to_string(ladder().at(to)) + ")");
  }
  EXPECT_TRUE(climbs.empty()) << [&] {
    std::string all;
    for (const auto& c : climbs) all += "\n  " + c;
    return all;
  }();
}

TEST(Layering, OnlyAModuleItselfIncludesItsTestHooks) {
  std::vector<std::string> leaks;
  for (const auto& inc : all_includes()) {
    if (!hooks_include_allowed(inc.file, inc.header)) leaks.push_back(inc.file + " includes " + inc.header);
  }
  EXPECT_TRUE(leaks.empty()) << "test hooks reach production code:" << [&] {
    std::string all;
    for (const auto& l : leaks) all += "\n  " + l;
    return all;
  }();
}

TEST(Layering, TheHooksCheckTellsTheOwnSourceFromOthers) {
  struct Case {
    const char* file;
    const char* header;
    bool allowed;
  };
  const Case cases[] = {
      {"local/store.cpp", "local/store_test_hooks.h", true},    {"local/store.h", "local/store_test_hooks.h", false},
      {"local/bank.cpp", "local/store_test_hooks.h", false},    {"app/commands.cpp", "local/store_test_hooks.h", false},
      {"sources/store.cpp", "local/store_test_hooks.h", false}, {"app/commands.cpp", "local/store.h", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hooks_include_allowed(c.file, c.header), c.allowed) << c.file << " including " << c.header;
  }
}

// The module graph's cycles: every strongly connected set of two or more
// modules (Tarjan's algorithm).
std::vector<std::vector<std::string>> module_cycles(const std::map<std::string, std::set<std::string>>& edges) {
  std::map<std::string, int> index;
  std::map<std::string, int> low;
  std::vector<std::string> stack;
  std::set<std::string> on_stack;
  std::vector<std::vector<std::string>> cycles;
  int next = 0;
  std::function<void(const std::string&)> visit = [&](const std::string& v) {
    index[v] = low[v] = next++;
    stack.push_back(v);
    on_stack.insert(v);
    if (auto it = edges.find(v); it != edges.end()) {
      for (const auto& w : it->second) {
        if (!index.contains(w)) {
          visit(w);
          low[v] = std::min(low[v], low[w]);
        } else if (on_stack.contains(w)) {
          low[v] = std::min(low[v], index[w]);
        }
      }
    }
    if (low[v] != index[v]) return;
    std::vector<std::string> component;
    std::string w;
    do {
      w = stack.back();
      stack.pop_back();
      on_stack.erase(w);
      component.push_back(w);
    } while (w != v);
    if (component.size() > 1) {
      std::sort(component.begin(), component.end());
      cycles.push_back(std::move(component));
    }
  };
  for (const auto& [v, _] : edges) {
    if (!index.contains(v)) visit(v);
  }
  return cycles;
}

TEST(Layering, NoModuleCycle) {
  std::map<std::string, std::set<std::string>> edges;
  for (const auto& inc : all_includes()) {
    if (excepted(inc.file, inc.header)) continue;
    const std::string from = module_of(inc.file);
    const std::string to = module_of(inc.header);
    if (from != to) edges[from].insert(to);
  }
  std::string found;
  for (const auto& cycle : module_cycles(edges)) {
    found += "\n ";
    for (const auto& m : cycle) found += " " + m;
  }
  EXPECT_TRUE(found.empty()) << "modules that include each other round a cycle:" << found;
}

TEST(Layering, TheCycleFinderFindsACycle) {
  // The check above must be able to fail: a ring of three and a pair, apart
  // from a chain that is no cycle.
  const std::map<std::string, std::set<std::string>> edges = {
      {"a/x", {"a/y"}}, {"a/y", {"a/z"}}, {"a/z", {"a/x", "b/q"}}, {"b/q", {"b/r"}}, {"b/r", {"b/q"}}, {"c/s", {"a/x"}},
  };
  EXPECT_EQ(module_cycles(edges), (std::vector<std::vector<std::string>>{{"b/q", "b/r"}, {"a/x", "a/y", "a/z"}}));
}

}  // namespace
}  // namespace korvel
