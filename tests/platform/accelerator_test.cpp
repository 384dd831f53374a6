// Accelerator texts: what the shortcut recorder writes and the usual short
// forms parse to one combination; everything else is refused with a reason.
#include "platform/desktop_part/accelerator.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace korvel {
namespace {

// "<own spelling> <keysym in hex>" or "error: <text>".
std::string parsed(std::string_view text) {
  // Prints the parser's result in the canonical spelling, so each table row checks parsing and
  // printing together.
  auto a = parse_accelerator(text);
  if (!a) return "error: " + a.error().message;
  char hex[16];
  // The longest result is "0x", eight digits and the closing zero, 11 bytes, so 16 are enough.
  // XK_space gives "0x20".
  std::snprintf(hex, sizeof hex, "%#x", a->keysym);
  return accelerator_text(*a) + " " + hex;
}

TEST(Accelerator, Table) {
  struct Case {
    const char* text;
    std::string expected;
  };
  // Must format exactly as `parsed` does, since the two are compared as text.
  const auto hex = [](unsigned v) {
    char out[16];
    std::snprintf(out, sizeof out, "%#x", v);
    return std::string(out);
  };
  // Modifiers are printed in the fixed order Control, Alt, Shift, Super, whatever order they came
  // in, and a repeated one counts once. Cmd and Meta mean Super, while CommandOrControl means
  // Control. Refusals quote the text as it was given, blanks included, so three spaces show up as
  // three spaces in the message.
  const Case cases[] = {
      {"Alt+Space", "Alt+Space " + hex(XK_space)},
      {"Escape", "Escape " + hex(XK_Escape)},
      {"Esc", "Escape " + hex(XK_Escape)},
      {"Control+Alt+Shift+Super+KeyK", "Control+Alt+Shift+Super+KeyK " + hex(XK_k)},
      {"super+shift+alt+ctrl+k", "Control+Alt+Shift+Super+KeyK " + hex(XK_k)},  // any order, any case
      {" Alt + Space ", "Alt+Space " + hex(XK_space)},
      {"CommandOrControl+Digit7", "Control+Digit7 " + hex(XK_7)},
      {"Cmd+Option+9", "Alt+Super+Digit9 " + hex(XK_9)},
      {"Meta+F12", "Super+F12 " + hex(XK_F12)},
      {"Shift+F24", "Shift+F24 " + hex(XK_F24)},
      {"Alt+Alt+Space", "Alt+Space " + hex(XK_space)},
      {"Control+Return", "Control+Enter " + hex(XK_Return)},
      {"Alt+Up", "Alt+ArrowUp " + hex(XK_Up)},
      {"Control+Backquote", "Control+Backquote " + hex(XK_grave)},
      {"Alt+Numpad5", "Alt+Numpad5 " + hex(XK_KP_5)},
      {"Alt+NumpadAdd", "Alt+NumpadAdd " + hex(XK_KP_Add)},
      {"", "error:  is not a shortcut: it is empty"},
      {"   ", "error:     is not a shortcut: it is empty"},
      {"Alt+", "error: Alt+ is not a shortcut: it has an empty part"},
      {"Alt++Space", "error: Alt++Space is not a shortcut: it has an empty part"},
      {"Alt+Shift", "error: Alt+Shift is not a shortcut: it has no key"},
      {"Alt+KeyA+KeyB", "error: Alt+KeyA+KeyB is not a shortcut: it names two keys"},
      {"Alt+Spacebar", "error: Alt+Spacebar is not a shortcut: Spacebar is not a key"},
      {"Alt+F25", "error: Alt+F25 is not a shortcut: F25 is not a key"},
      {"Alt+F0", "error: Alt+F0 is not a shortcut: F0 is not a key"},
      {"Alt+KeyAB", "error: Alt+KeyAB is not a shortcut: KeyAB is not a key"},
      {"Hyper+A", "error: Hyper+A is not a shortcut: Hyper is not a key"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.text;
}

TEST(Accelerator, EveryLetterAndDigitInBothSpellings) {
  // Compares the code spelling, such as Alt+KeyC, with the short lower-case one, alt+c. Both must
  // give an equal combination and print as the code spelling.
  for (char c = 'A'; c <= 'Z'; ++c) {
    const std::string code = std::string("Key") + c;
    auto a = parse_accelerator("Alt+" + code);
    auto b = parse_accelerator(std::string("alt+") + static_cast<char>(c - 'A' + 'a'));
    // Both results must hold a value before they are dereferenced below.
    ASSERT_TRUE(a && b) << c;
    EXPECT_EQ(*a, *b) << c;
    // Letters map to the lower-case keysyms, which follow one another in X: for C this is XK_a +
    // 2, which is XK_c.
    EXPECT_EQ(a->keysym, static_cast<std::uint32_t>(XK_a + (c - 'A'))) << c;
    EXPECT_EQ(accelerator_text(*b), "Alt+" + code);
  }
  for (char c = '0'; c <= '9'; ++c) {
    auto a = parse_accelerator(std::string("Shift+Digit") + c);
    auto b = parse_accelerator(std::string("Shift+") + c);
    ASSERT_TRUE(a && b) << c;
    EXPECT_EQ(*a, *b) << c;
  }
}

TEST(Accelerator, OwnSpellingParsesBackToItself) {
  // These texts are already in canonical spelling, so printing must give back the very same text.
  // That lets a printed combination be kept as text and parsed again later without changing.
  for (const char* text : {"Alt+Space", "Control+Shift+Delete", "Super+PageDown", "Alt+Quote", "Control+Numpad0"}) {
    auto a = parse_accelerator(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(accelerator_text(*a), text);
    auto again = parse_accelerator(accelerator_text(*a));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *a);
  }
}

}  // namespace
}  // namespace korvel
