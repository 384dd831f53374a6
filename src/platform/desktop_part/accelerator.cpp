/*
 * Turns shortcut text into a modifier mask, an X key symbol and one canonical key name, and turns
 * that back into text. The parser splits at "+", tries each part first as a modifier and then as a
 * key, and stops at the first part it cannot accept. Aliases collapse on the way in, so "esc" and
 * "Escape" give the same accelerator and the same written form. The tables are constant and
 * nothing is kept between calls.
 */
#include "platform/desktop_part/accelerator.h"

#include <X11/keysym.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

namespace korvel {
namespace {

struct Named {
  std::string_view name;  // the key's own name first, then its short forms
  std::uint32_t keysym;
};

// Keys with a fixed name. The first entry for a key symbol is its own name.
constexpr Named kNamedKeys[] = {
    {"Space", XK_space},
    {"Escape", XK_Escape},
    {"Esc", XK_Escape},
    {"Enter", XK_Return},
    {"Return", XK_Return},
    {"Tab", XK_Tab},
    {"Backspace", XK_BackSpace},
    {"Delete", XK_Delete},
    {"Del", XK_Delete},
    {"Insert", XK_Insert},
    {"Home", XK_Home},
    {"End", XK_End},
    {"PageUp", XK_Page_Up},
    {"PageDown", XK_Page_Down},
    {"ArrowUp", XK_Up},
    {"Up", XK_Up},
    {"ArrowDown", XK_Down},
    {"Down", XK_Down},
    {"ArrowLeft", XK_Left},
    {"Left", XK_Left},
    {"ArrowRight", XK_Right},
    {"Right", XK_Right},
    {"Backquote", XK_grave},
    {"Minus", XK_minus},
    {"Equal", XK_equal},
    {"BracketLeft", XK_bracketleft},
    {"BracketRight", XK_bracketright},
    {"Backslash", XK_backslash},
    {"Semicolon", XK_semicolon},
    {"Quote", XK_apostrophe},
    {"Comma", XK_comma},
    {"Period", XK_period},
    {"Slash", XK_slash},
    {"NumpadAdd", XK_KP_Add},
    {"NumpadSubtract", XK_KP_Subtract},
    {"NumpadMultiply", XK_KP_Multiply},
    {"NumpadDivide", XK_KP_Divide},
    {"NumpadDecimal", XK_KP_Decimal},
    {"NumpadEnter", XK_KP_Enter},
    {"NumpadEqual", XK_KP_Equal},
    {"PrintScreen", XK_Print},
    {"ScrollLock", XK_Scroll_Lock},
    {"Pause", XK_Pause},
};

struct ModifierName {
  std::string_view name;
  unsigned bit;
};

// Several names share one bit, so the spelling used is lost once parsed; accelerator_text writes
// Control, Alt, Shift or Super whatever was typed.
constexpr ModifierName kModifiers[] = {
    {"Control", kModControl},
    {"Ctrl", kModControl},
    {"CommandOrControl", kModControl},
    {"CmdOrCtrl", kModControl},
    {"CommandOrCtrl", kModControl},
    {"CmdOrControl", kModControl},
    {"Alt", kModAlt},
    {"Option", kModAlt},
    {"Shift", kModShift},
    {"Super", kModSuper},
    {"Meta", kModSuper},
    {"Command", kModSuper},
    {"Cmd", kModSuper},
};

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: the ctype functions are undefined for negative values, which a
           // plain char can hold for bytes outside ASCII.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A number of 1 to 2 digits after `prefix` (case-insensitive), or none.
std::optional<int> numbered(std::string_view part, std::string_view prefix) {
  // Needs at least one character after the prefix and at most two, so n stays below 100 and cannot
  // overflow.
  if (part.size() <= prefix.size() || part.size() > prefix.size() + 2) return std::nullopt;
  if (!same_name(part.substr(0, prefix.size()), prefix)) return std::nullopt;
  int n = 0;
  for (char c : part.substr(prefix.size())) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::optional<Accelerator> key_of(std::string_view part) {
  auto letter = [](char c) -> std::optional<Accelerator> {
    if (!std::isalpha(static_cast<unsigned char>(c))) return std::nullopt;
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The X symbols for a to z are consecutive: "K" is lowered to 'k', offset 10 from 'a', giving
    // XK_k and the name "KeyK".
    return Accelerator{0, static_cast<std::uint32_t>(XK_a + (lower - 'a')),
                       std::string("Key") + static_cast<char>(std::toupper(static_cast<unsigned char>(c)))};
  };
  auto digit = [](char c) -> std::optional<Accelerator> {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    return Accelerator{0, static_cast<std::uint32_t>(XK_0 + (c - '0')), std::string("Digit") + c};
  };
  // A single character is settled here, so "F" alone is the letter KeyF and never reaches the
  // function key test.
  if (part.size() == 1) {
    if (auto k = letter(part[0])) return k;
    return digit(part[0]);
  }
  if (part.size() == 4 && same_name(part.substr(0, 3), "Key")) return letter(part[3]);
  if (part.size() == 6 && same_name(part.substr(0, 5), "Digit")) return digit(part[5]);
  // "F12" gives XK_F1 + 11. "F0" and "F25" fail the range, match nothing further down and end as
  // unknown keys.
  if (auto n = numbered(part, "F"); n && *n >= 1 && *n <= 24) {
    return Accelerator{0, static_cast<std::uint32_t>(XK_F1 + (*n - 1)), "F" + std::to_string(*n)};
  }
  // The length of 7 allows exactly one digit, so "Numpad07" is turned down although its number is
  // 7.
  if (auto n = numbered(part, "Numpad"); n && *n <= 9 && part.size() == 7) {
    return Accelerator{0, static_cast<std::uint32_t>(XK_KP_0 + *n), "Numpad" + std::to_string(*n)};
  }
  for (const auto& named : kNamedKeys) {
    if (!same_name(part, named.name)) continue;
    // The key's own name is the first entry with its symbol.
    auto own = std::find_if(std::begin(kNamedKeys), std::end(kNamedKeys),
                            [&](const Named& n) { return n.keysym == named.keysym; });
    // For "Up" the search finds "ArrowUp", the earlier entry with XK_Up, so reordering the table
    // can change the names that are written out.
    return Accelerator{0, named.keysym, std::string(own->name)};
  }
  return std::nullopt;
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
  auto refuse = [&](const std::string& why) { return fail(std::string(text) + " is not a shortcut: " + why); };
  // Tested before the loop, which would otherwise report blank text as having an empty part.
  if (trimmed(text).empty()) return refuse("it is empty");
  Accelerator out;
  bool have_key = false;
  std::string_view rest = text;
  while (true) {
    const auto plus = rest.find('+');
    // Without a further "+", plus is npos and substr takes all that remains.
    const std::string_view part = trimmed(rest.substr(0, plus));
    // "Alt+" ends up here: after the "+" is removed, the remaining text is empty. "Alt++" fails
    // likewise, so the plus character itself cannot be given as a key.
    if (part.empty()) return refuse("it has an empty part");
    auto modifier = std::find_if(std::begin(kModifiers), std::end(kModifiers),
                                 [&](const ModifierName& m) { return same_name(part, m.name); });
    if (modifier != std::end(kModifiers)) {
      // Repeating a modifier, as in "Ctrl+Control+K", sets the same bit again and is accepted.
      out.modifiers |= modifier->bit;
    } else if (auto key = key_of(part)) {
      // Even the same key twice, as in "A+A", is refused.
      if (have_key) return refuse("it names two keys");
      have_key = true;
      out.keysym = key->keysym;
      out.key = key->key;
    } else {
      return refuse(std::string(part) + " is not a key");
    }
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  // Reached by text made only of modifiers, such as "Control+Alt". A key without modifiers passes,
  // with a mask of 0.
  if (!have_key) return refuse("it has no key");
  return out;
}

std::string accelerator_text(const Accelerator& accelerator) {
  std::string out;
  // This list fixes the output order: a mask of 5 (1 for Control, 4 for Shift) with KeyK gives
  // "Control+Shift+KeyK".
  for (const auto& [bit, name] : {std::pair{kModControl, "Control"}, std::pair{kModAlt, "Alt"},
                                  std::pair{kModShift, "Shift"}, std::pair{kModSuper, "Super"}}) {
    if (accelerator.modifiers & bit) out += std::string(name) + "+";
  }
  return out + accelerator.key;
}

}  // namespace korvel
