// Source code cut along the top-level nodes of its syntax tree (tree-sitter),
// neighbouring small nodes merged until a chunk holds about 700 bytes.
#pragma once

#include <string_view>
#include <vector>

#include "sources/chunk.h"

namespace korvel {

// Cuts `text` (valid UTF-8) with the grammar of the path's extension: "ts"
// TypeScript, "tsx" TSX, "js" JavaScript, "py" Python, "rs" Rust, "go" Go.
// Each named top-level node is a piece (an "export..." node is labelled by
// its first named child's kind); a chunk takes in the following pieces, joined
// with "\n", while its text is shorter than 700 bytes. Labels are the
// grammars' node kinds; lines are 1-based. Never fails: another extension, a
// refused grammar or no tree gives no chunks.
std::vector<Chunk> chunk_code(std::string_view path, std::string_view text);

}  // namespace korvel
