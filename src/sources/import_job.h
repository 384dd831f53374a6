// One folder import as its callers see it: its stage, its progress reports
// and its result.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace korvel {

// The stages of an import: queued before its run, then "files" (index the
// listed files), "names" (vault tasks and the dictionary), "history" (git
// history on the timeline), "agents" (coding-agent notes and recalled
// decisions of the project), "done"; "failed" when a run ended with an error.
enum class ImportStage { kQueued, kFiles, kNames, kHistory, kAgents, kDone, kFailed };

// The stage as the pages read it: "queued", "files", "names", "history",
// "agents", "done" or "failed".
std::string_view import_stage_name(ImportStage stage);

// One folder import as the registry keeps it and the pages see it.
struct ImportJob {
  std::string path;                  // the folder exactly as queued; the registry key
  std::string project;               // project_name of the folder at queue time
  std::optional<std::string> error;  // only on a "failed" job
  ImportStage stage = ImportStage::kQueued;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t files = 0;
  std::uint64_t commits = 0;
  std::uint64_t notes = 0;

  bool operator==(const ImportJob&) const = default;
};

// The result of one folder import.
struct SourceStats {
  std::string project;
  std::uint64_t files = 0;    // indexed files of the folder
  std::uint64_t commits = 0;  // commit events read from its git history
  std::uint64_t notes = 0;    // agent notes stored for its project

  bool operator==(const SourceStats&) const = default;
};

// {"project", "files", "commits", "notes"}, in that order.
Json source_stats_json(const SourceStats& stats);

// Receives every progress report of an import; answers whether to go on.
using ProgressCallback = std::function<bool(const ImportJob&)>;

}  // namespace korvel
