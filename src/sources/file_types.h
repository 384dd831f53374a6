// The kinds of files a source root is read for, and the names never read:
// one list shared by the chunker, the importer's file listing and the watcher.
//
// The kind of a file follows from its extension alone (compared exactly, case
// included): "ts", "tsx", "js", "py", "rs", "go" are code; "md", "markdown"
// Markdown; "csv" CSV; "pdf" PDF; everything else plain text.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// Code files: cut along their syntax tree, never embedded.
inline constexpr std::array<std::string_view, 6> kCodeExtensions = {"ts", "tsx", "js", "py", "rs", "go"};
// Documents: listed before code when a root's files are listed.
inline constexpr std::array<std::string_view, 5> kDocumentExtensions = {"md", "markdown", "txt", "pdf", "csv"};
// Every extension a root's files are indexed for: the documents, then code.
inline constexpr std::array<std::string_view, 11> kIndexedExtensions = {"md",  "markdown", "txt", "pdf", "csv", "ts",
                                                                        "tsx", "js",       "py",  "rs",  "go"};
// Folder and file names never indexed nor watched (besides names starting with '.').
inline constexpr std::array<std::string_view, 6> kSkippedNames = {"dist",   "venv",        "build",
                                                                  "target", "__pycache__", "node_modules"};

// True for a name starting with '.' and for one of kSkippedNames.
bool is_skipped_name(std::string_view name);

enum class FileKind { kCode, kMarkdown, kCsv, kPdf, kText };

// The extension of a path's last component: the text after its last '.';
// none for a name without a dot, for a name whose only dot is its first
// character (".profile") and for "..". Bytes are taken as they are.
std::optional<std::string> file_extension(std::string_view path);

// The kind `chunk_file` cuts a path as (extension compared exactly).
FileKind file_kind(std::string_view path);

}  // namespace korvel
