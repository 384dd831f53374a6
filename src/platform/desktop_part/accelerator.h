// Accelerator texts: the key combinations of global shortcuts, written as
// modifier names and one key name joined by "+" ("Alt+Space",
// "Control+Shift+KeyK").
//
// Modifiers: Control (or Ctrl, CommandOrControl, CmdOrCtrl: there is no
// Command key here), Alt (or Option), Shift, Super (or Meta, Command, Cmd).
// Keys: the key codes the pages' shortcut recorder writes (KeyA…KeyZ,
// Digit0…Digit9, F1…F24, Space, Escape, Enter, Tab, Backspace, Delete,
// Insert, Home, End, PageUp, PageDown, ArrowUp…ArrowRight, Backquote, Minus,
// Equal, BracketLeft, BracketRight, Backslash, Semicolon, Quote, Comma,
// Period, Slash, Numpad0…Numpad9 and the numpad operators, PrintScreen,
// ScrollLock, Pause) and short forms (A, 7, Esc, Return, Up, Del, …). Names
// are matched without regard to case and blanks around each part are
// ignored; the modifiers may come in any order, the key exactly once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvel {

enum Modifier : unsigned {
  kModControl = 1,
  kModAlt = 2,
  kModShift = 4,
  kModSuper = 8,
};

struct Accelerator {
  unsigned modifiers = 0;    // an or of Modifier values
  std::uint32_t keysym = 0;  // the key's X key symbol (lower-case for letters)
  std::string key;           // the key's own name, as in the list above ("Space", "KeyK")

  // Two texts that name the same combination give equal accelerators.
  bool operator==(const Accelerator& other) const { return modifiers == other.modifiers && keysym == other.keysym; }
};

// Reads an accelerator text. Fails with "<text> is not a shortcut: <why>",
// where why is "it is empty", "it has an empty part", "<part> is not a key",
// "it has no key" or "it names two keys".
[[nodiscard]] Result<Accelerator> parse_accelerator(std::string_view text);

// The accelerator's own spelling: the modifiers in the order Control, Alt,
// Shift, Super, then the key ("Control+Alt+KeyK"). Parses back to itself.
std::string accelerator_text(const Accelerator& accelerator);

}  // namespace korvel
