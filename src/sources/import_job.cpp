/*
 * Gives each import stage the fixed word that the pages read, and turns the counts of an import
 * into a JSON object.
 */
#include "sources/import_job.h"

namespace korvel {

std::string_view import_stage_name(ImportStage stage) {
  switch (stage) {
    case ImportStage::kQueued:
      return "queued";
    case ImportStage::kFiles:
      return "files";
    case ImportStage::kNames:
      return "names";
    case ImportStage::kHistory:
      return "history";
    case ImportStage::kAgents:
      return "agents";
    case ImportStage::kDone:
      return "done";
    case ImportStage::kFailed:
      return "failed";
  }
  // Reached only by a value outside the enumerators, which then reads as a failed import.
  return "failed";
}

Json source_stats_json(const SourceStats& stats) {
  Json out = Json::object();
  out["project"] = stats.project;
  out["files"] = stats.files;
  out["commits"] = stats.commits;
  out["notes"] = stats.notes;
  return out;
}

}  // namespace korvel
