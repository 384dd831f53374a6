// Cutting text into lines, shared by the readers of git output and of notes.
#pragma once

#include <string_view>
#include <vector>

namespace korvel {

// Splits at "\n", dropping a "\r" before it; text after the last "\n" is a
// line when not empty. Empty lines are kept. The views point into `text`.
std::vector<std::string_view> split_line_views(std::string_view text);

}  // namespace korvel
