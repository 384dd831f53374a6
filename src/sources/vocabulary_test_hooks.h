// Which word list tests read terms against. Only tests and vocabulary.cpp
// include this.
#pragma once

#include <filesystem>

namespace korvel {

// Replaces the word list with the file at `path` (loaded at once; a missing or
// unreadable file gives an empty list). Without a call the system word list
// is loaded on first use. Process-wide: one list serves
// every term reader of the process.
void set_word_list_path(const std::filesystem::path& path);

}  // namespace korvel
