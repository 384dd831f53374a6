/*
 * Parses a source file with tree-sitter and turns the direct children of the syntax tree's root
 * into chunks, never looking deeper to split one. chunk_code picks the grammar, parses with the
 * thread's own parser and passes the tree to cut_tree, which makes a piece of each usable child.
 * merge_piece then decides whether that piece extends the last chunk or opens a new one. Chunks
 * hold copies of their text, so they outlive the tree and the input.
 */
#include "sources/code_chunker.h"

#include <memory>
#include <string>

#include <tree_sitter/api.h>

#include "base/text.h"
#include "sources/file_types.h"
#include "sources/grammars.h"
#include "sources/vault_note.h"

namespace korvel {
namespace {

// Compared with the chunk's size before a piece is added, so it ends growth but is no upper limit:
// a 650-byte chunk still takes a 3000-byte piece and becomes 3651 bytes with the newline.
constexpr std::size_t kMergeBytes = 700;

const TSLanguage* grammar_for(std::string_view path) {
  auto ext = file_extension(path);
  if (!ext) return nullptr;
  if (*ext == "ts") return tree_sitter_typescript();
  if (*ext == "tsx") return tree_sitter_tsx();
  if (*ext == "js") return tree_sitter_javascript();
  if (*ext == "py") return tree_sitter_python();
  if (*ext == "rs") return tree_sitter_rust();
  if (*ext == "go") return tree_sitter_go();
  return nullptr;
}

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
struct LanguageDeleter {
  void operator()(const TSLanguage* l) const { ts_language_delete(l); }
};

// The node a piece is labelled by: an export's first named child.
TSNode declaration_of(TSNode child) {
  std::string_view kind = ts_node_type(child);
  if (!kind.starts_with("export")) return child;
  TSNode inner = ts_node_named_child(child, 0);
  return ts_node_is_null(inner) ? child : inner;
}

// The merged chunk keeps the label and line_start of its first piece; only the text and line_end
// move on.
void merge_piece(std::vector<Chunk>& chunks, Chunk piece) {
  if (!chunks.empty() && chunks.back().text.size() < kMergeBytes) {
    Chunk& last = chunks.back();
    last.text += '\n';
    last.text += piece.text;
    last.line_end = piece.line_end;
    return;
  }
  chunks.push_back(std::move(piece));
}

std::vector<Chunk> cut_tree(TSNode root, std::string_view text) {
  std::vector<Chunk> chunks;
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  for (bool more = ts_tree_cursor_goto_first_child(&cursor); more; more = ts_tree_cursor_goto_next_sibling(&cursor)) {
    TSNode child = ts_tree_cursor_current_node(&cursor);
    // Anonymous nodes are bare tokens such as a lone ";" and would make pieces without content.
    if (!ts_node_is_named(child)) continue;
    std::uint32_t from = ts_node_start_byte(child), to = ts_node_end_byte(child);
    if (from >= to || to > text.size()) continue;  // nothing (or nothing sound) to take
    std::string_view piece_text = trim_white(text.substr(from, to - from));
    if (piece_text.empty()) continue;
    // Text and lines come from the child itself, so an exported function keeps its "export"
    // keyword and only the label looks inside. Tree-sitter rows count from 0, hence the + 1.
    Chunk piece{std::string(piece_text), std::string(ts_node_type(declaration_of(child))), std::nullopt,
                ts_node_start_point(child).row + 1, ts_node_end_point(child).row + 1};
    merge_piece(chunks, std::move(piece));
  }
  ts_tree_cursor_delete(&cursor);
  return chunks;
}

}  // namespace

std::vector<Chunk> chunk_code(std::string_view path, std::string_view text) {
  std::unique_ptr<const TSLanguage, LanguageDeleter> language(grammar_for(path));
  if (!language) return {};
  // A parser must not be shared between threads, and its buffers serve the
  // next file as well: each thread keeps one.
  thread_local std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  // After a parse that stopped early, tree-sitter would resume it on the next call; the reset
  // makes this file start from its first byte.
  ts_parser_reset(parser.get());
  if (!ts_parser_set_language(parser.get(), language.get())) return {};  // version outside what the library takes
  std::unique_ptr<TSTree, TreeDeleter> tree(ts_parser_parse_string_encoding(
      parser.get(), nullptr, text.data(), static_cast<std::uint32_t>(text.size()), TSInputEncodingUTF8));
  if (!tree) return {};
  return cut_tree(ts_tree_root_node(tree.get()), text);
}

}  // namespace korvel
