// The git processes an unchanged re-import starts, seen through a git first
// on PATH that notes its arguments and runs the real one: where git can find
// no repository, only the calls that work there are made; where it can, every
// one is, and the repository's terms reach the timeline as repo_terms gives
// them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>

#include "base/text.h"
#include "local/event.h"
#include "sources/import_fixture.h"
#include "sources/source_commands.h"
#include "sources/vocabulary.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::GitSandbox;
using testing::ImportTest;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using testing::write_source_tree;

// A git first on PATH: each call appends its arguments as one line to a
// log, then the real git runs.
class NotedGit {
 public:
  NotedGit() : path_("PATH", ((dir_.path() / "bin").string() + ":" + std::getenv("PATH")).c_str()) {
    const fs::path program = dir_.path() / "bin" / "git";
    // One write per call: calls made side by side must not mix their lines.
    write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (dir_.path() / "log").string() +
                            "'\nexec /usr/bin/git \"$@\"\n");
    ::chmod(program.c_str(), 0755);
  }

  // The calls started in `folder` since the last clear, each as its
  // arguments after "-C <folder>", sorted (some run side by side).
  std::vector<std::string> calls_in(const fs::path& folder) const {
    std::vector<std::string> out;
    const std::string mark = "-C " + folder.string() + " ";
    for (const auto& line : split_lines(testing::read_file(dir_.path() / "log"))) {
      const auto at = line.find(mark);
      if (at == std::string::npos) continue;
      std::string args = line.substr(at + mark.size());
      while (!args.empty() && args.back() == ' ') args.pop_back();
      out.push_back(args);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void clear() const { write_file(dir_.path() / "log", ""); }

 private:
  TempDir dir_;
  ScopedEnv path_;
};

// Where the repository git may find from the folder is.
enum class Repository {
  kNone,
  kAbove,       // a folder above holds it (the folder has no .git of its own)
  kNamedByEnv,  // elsewhere, named by GIT_DIR
};

struct GitCallsCase {
  const char* name;
  Repository repository;
  std::vector<std::string> reimport;  // the git calls of the folder's unchanged re-import, sorted
};

class ImportGitCalls : public ImportTest, public ::testing::WithParamInterface<GitCallsCase> {
 protected:
  // The entities written for the folder's project: text|kind|ref, sorted.
  std::set<std::string> project_terms(const std::string& project) {
    const auto rows = timeline_rows("SELECT text || '|' || kind || '|' || ref FROM entities WHERE project = '" +
                                    project + "' AND kind IN ('project', 'branch', 'file')");
    return {rows.begin(), rows.end()};
  }
};

TEST_P(ImportGitCalls, AnUnchangedReimportStartsOnlyTheGitCallsThatCanAnswer) {
  const GitCallsCase& c = GetParam();
  const fs::path outer = sandbox_.path() / "outer";
  const fs::path folder = outer / "inner";
  write_source_tree(folder, false);
  const fs::path repository = c.repository == Repository::kAbove ? outer : sandbox_.path() / "elsewhere";
  if (c.repository != Repository::kNone) {
    GitSandbox::init(repository);
    GitSandbox::commit(repository, "first", {{"kept.txt", "kept\n"}}, "me@example.com", "2024-05-01T10:00:00+02:00");
  }
  std::optional<ScopedEnv> git_dir;
  if (c.repository == Repository::kNamedByEnv) git_dir.emplace("GIT_DIR", (repository / ".git").c_str());
  NotedGit git;
  ASSERT_TRUE(import_folder_now(imports_, folder.string(), imports_.emitter()));
  git.clear();
  auto stats = import_folder_now(imports_, folder.string(), imports_.emitter());
  ASSERT_TRUE(stats) << stats.error().message;
  EXPECT_EQ(git.calls_in(folder), c.reimport);

  // The terms written are what repo_terms answers, with git starting in the folder.
  std::set<std::string> expected;
  for (const auto& term : repo_terms(folder.string())) {
    expected.insert(term.text + "|" + std::string(entity_kind_name(term.kind)) + "|" + term.ref);
  }
  EXPECT_EQ(project_terms(stats->project), expected);
  EXPECT_EQ(expected.size() > 1, c.repository != Repository::kNone) << "the repository's branch and files are terms";
}

INSTANTIATE_TEST_SUITE_P(Folders, ImportGitCalls,
                         ::testing::Values(GitCallsCase{"NotInARepository", Repository::kNone, {"config --list"}},
                                           GitCallsCase{"InsideARepository",
                                                        Repository::kAbove,
                                                        {"branch --format=%(refname:short)", "config --list",
                                                         "ls-files", "show-ref --head"}},
                                           GitCallsCase{"InARepositoryNamedByGitDir",
                                                        Repository::kNamedByEnv,
                                                        {"branch --format=%(refname:short)", "config --list",
                                                         "ls-files", "show-ref --head"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvel
