// Real git repositories in temporary folders, with the user's git
// configuration shut out: HOME, GIT_CONFIG_GLOBAL and GIT_CONFIG_NOSYSTEM
// point at the fixture, and every commit has a fixed author and date. The
// data directory (KORVEL_DATA) lives in the fixture too.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"
#include "support/temp_dir.h"

namespace korvel::testing {

class GitSandbox {
 public:
  GitSandbox()
      : home_("HOME", (dir_.path() / "home").c_str()),
        global_("GIT_CONFIG_GLOBAL", (dir_.path() / "home" / ".gitconfig").c_str()),
        nosystem_("GIT_CONFIG_NOSYSTEM", "1"),
        data_("KORVEL_DATA", (dir_.path() / "data").c_str()) {
    std::filesystem::create_directories(dir_.path() / "home");
    std::filesystem::create_directories(dir_.path() / "data");
    write_file(dir_.path() / "home" / ".gitconfig", "");
  }

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path data() const { return dir_.path() / "data"; }

  // Runs git in `repo`; fails the test when git fails. Returns stdout.
  static std::string git(const std::filesystem::path& repo, const std::vector<std::string>& args,
                         std::vector<std::pair<std::string, std::string>> env = {}, std::string input = {}) {
    std::vector<std::string> argv{"git", "-C", repo.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env = std::move(env);
    options.input = std::move(input);
    auto out = run_process(argv, options);
    EXPECT_TRUE(out && out->ok()) << argv.back() << ": " << (out ? out->err : out.error().message);
    return out ? out->out : std::string();
  }

  // A new repository at `repo` on branch main.
  static void init(const std::filesystem::path& repo) {
    std::filesystem::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
  }

  // Writes the files (path, content), stages everything and commits with a
  // fixed author and committer date ("2024-05-01T10:00:00+02:00" style).
  static void commit(const std::filesystem::path& repo, const std::string& message,
                     const std::vector<std::pair<std::string, std::string>>& files, const std::string& email,
                     const std::string& date, const std::vector<std::string>& extra = {}) {
    for (const auto& [name, content] : files) write_file(repo / name, content);
    git(repo, {"add", "-A"});
    std::vector<std::string> args{"commit", "-q", "--allow-empty", "--allow-empty-message", "-m", message};
    args.insert(args.end(), extra.begin(), extra.end());
    git(repo, args, author_env(email, date));
  }

  static std::vector<std::pair<std::string, std::string>> author_env(const std::string& email,
                                                                     const std::string& date) {
    return {{"GIT_AUTHOR_NAME", "Author"},    {"GIT_AUTHOR_EMAIL", email},    {"GIT_AUTHOR_DATE", date},
            {"GIT_COMMITTER_NAME", "Author"}, {"GIT_COMMITTER_EMAIL", email}, {"GIT_COMMITTER_DATE", date}};
  }

 private:
  TempDir dir_;
  ScopedEnv home_, global_, nosystem_, data_;
};

}  // namespace korvel::testing
