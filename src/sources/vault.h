// Reads a source root as an Obsidian vault: its people, projects and dates as
// known terms, a names map, template folders and daily-note settings.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "local/event.h"
#include "sources/vault_note.h"
#include "sources/vault_settings.h"

namespace korvel {

class BlockingPool;

// What the vault reader knows of one root.
struct VaultInfo {
  std::string root;  // as the caller passed it
  std::vector<std::string> template_folders;
  std::vector<Term> terms;  // sorted (kind, text, ref), no duplicates
  std::optional<DailyNoteSettings> daily_notes;
  std::map<std::string, std::string> names;  // slug -> display text
};

// Reads settings and the first 4096 bytes of every ".md" note in `files`
// (paths beginning with `root`). Never fails. With a pool, slices of the
// list are read on its threads; the result is the same.
VaultInfo read_vault(const std::string& root, const std::vector<std::filesystem::path>& files);
VaultInfo read_vault(const std::string& root, const std::vector<std::filesystem::path>& files, BlockingPool* pool);

// Source root -> what its vault reader found, kept so that a changed file does
// not read the whole vault again. Taken only while the store's index lock is
// held (the index lock orders it) and emptied wherever the index forgets a
// root. Process-wide like the store whose index it describes: the store's
// layer cannot name vault types, so the map lives here.
using VaultInfos = std::map<std::string, VaultInfo>;
Guarded<VaultInfos>& vault_infos();

// The bytes of a file that skip_vault_note looks at: its first 4096.
inline constexpr std::size_t kLeadingBytes = 4096;

// True when the path names a note: its last component's extension
// (file_extension) is "md", exactly.
bool is_vault_note(std::string_view path);

// The one test of whether a file of a source root is left out: neither
// indexed nor read for tasks. True for a path inside ".obsidian", an
// Excalidraw drawing or a ".base" file, a path under a template folder, and
// a note (is_vault_note) whose leading text holds "excalidraw-plugin:",
// "kanban-plugin:" or "<%" (a drawing, a board, a template). Other files are
// never judged by their text: code and plain text hold "<%" for their own
// reasons. `text` may be the whole file: only its first kLeadingBytes bytes
// are looked at, as they are (the marks are ASCII, which replacing invalid
// UTF-8 neither makes nor breaks).
bool skip_vault_note(std::string_view path, std::string_view text, const std::vector<std::string>& template_folders);

// True when the note's kind keys, tags or holding folder name one of `words`.
bool is_note_of_kind(const std::filesystem::path& path, const VaultNote& note, const std::vector<std::string>& words);

}  // namespace korvel
