// Renaming a source: a folder gets a new display name, carried through
// everything keyed by the old one. Every store refers to a source by its
// display name, so a rename rewrites that text in: names.json (the folder's
// entry); korvel.sqlite's events (the project column, and the ids of git
// events, "git:<name>:..."), entities, sessions (the project column, and the
// default call title "Call · <name>"); and talk.sqlite's rows (project), when
// that file exists. The folder's path, its index rows and its vault task ids
// stay as they are.
#pragma once

#include <string>

#include "base/result.h"
#include "sources/import_queue.h"

namespace korvel {

// The body of rename_source, over `queue`'s registry and store. Answers the new name trimmed of Unicode white
// space, or one of these sentences, changing nothing:
//  - "Korvel is still reading this folder." while a job of exactly `path` is
//    in the import registry (a failed one included);
//  - "A source needs a name." when the trimmed name is empty;
//  - "That folder is not a source." unless `path` is a root (exact text);
//  - "Another source is already called <name>." when another root shows the
//    new name (exact, case-sensitive).
// A name equal to the current one writes nothing. When another root shares
// the old name, only names.json changes. Otherwise, under the timeline lock,
// the korvel.sqlite rows are rewritten in one transaction and names.json is
// written before its commit: a failing statement, names.json write or commit
// leaves both as they were and answers its error. Then talk.sqlite is updated
// on a connection of its own (never created when missing); its failure is
// answered while the rest of the rename stands. Logs "sources: <old> is now
// called <new>" and rebuilds the known-terms dictionary (its failure is
// answered; the rename is complete).
// Takes the registry lock, then the index lock, then the timeline lock, one
// after the other. Requires: no store lock held by the caller.
[[nodiscard]] Result<std::string> rename_source(const ImportQueue& queue, const std::string& path,
                                                const std::string& name);

}  // namespace korvel
