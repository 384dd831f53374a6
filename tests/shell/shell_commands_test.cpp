// The shell's own checks: the notes database probe, the built-in pages and
// their policy, and the built-in configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/app_config.h"
#include "shell/assets.h"
#include "shell/shell_commands.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

TEST(NotesAccess, ReadyDeniedOrUnused) {
  testing::TempDir dir;
  const auto group = dir / "group";
  // One byte is enough for "ready", so the probe is not expected to check that the file is a real
  // database.
  testing::write_file(group / "NoteStore.sqlite", "x");
  EXPECT_EQ(notes_access_at(group / "NoteStore.sqlite"), "ready");
  EXPECT_EQ(notes_access_at(group / "Other.sqlite"), "unused") << "a readable folder without the database";
  EXPECT_EQ(notes_access_at(dir / "missing" / "NoteStore.sqlite"), "unused") << "no folder either";
  if (::geteuid() != 0) {  // root reads past permissions
    ::chmod((group / "NoteStore.sqlite").c_str(), 0);
    // The folder can still be listed here; only the file itself refuses to open.
    EXPECT_EQ(notes_access_at(group / "NoteStore.sqlite"), "denied");
    ::chmod(group.c_str(), 0);
    // Other.sqlite does not exist, yet with its folder closed the answer changes from "unused" to
    // "denied": absence can't be told from lack of permission. The folder's mode is put back
    // afterwards so the temporary folder can be removed.
    EXPECT_EQ(notes_access_at(group / "Other.sqlite"), "denied");
    ::chmod(group.c_str(), 0700);
  }
}

TEST(BuiltInPages, EveryPageAndScriptIsEmbeddedWithItsHash) {
  for (const char* page : {"/index.html", "/today.html", "/field.html"}) {
    const Asset* asset = find_asset(page);
    ASSERT_NE(asset, nullptr) << page;
    // The tag is left unclosed in the search so that attributes such as a language may follow it.
    EXPECT_NE(asset->bytes.find("<html"), std::string_view::npos) << page;
    EXPECT_EQ(mime_type(page), "text/html");
  }
  size_t scripts = 0;
  std::string_view last;
  for (const Asset& a : built_in_assets()) {
    // The comparison is strict, so a path listed twice fails here as well as one out of order.
    EXPECT_LT(last, a.path) << "sorted, so a lookup finds every one";
    last = a.path;
    // A SHA-256 is 32 bytes, hence 64 hex digits. Only the length is checked, not that the hash
    // matches the bytes.
    EXPECT_EQ(a.sha256.size(), 64u) << a.path;
    // Compares addresses: the lookup must hand back the table's own entry, not an equal one
    // elsewhere.
    EXPECT_EQ(find_asset(a.path), &a);
    if (a.path.ends_with(".js")) ++scripts;
  }
  EXPECT_GT(scripts, 0u);
  // A lookup needs the whole path, leading slash included; a prefix of a known page finds nothing.
  EXPECT_EQ(find_asset("/index.htm"), nullptr);
  EXPECT_EQ(find_asset("index.html"), nullptr);
  EXPECT_EQ(mime_type("/assets/a.js"), "text/javascript");
  EXPECT_EQ(mime_type("/x.unknown"), "application/octet-stream");
}

TEST(BuiltInPages, ThePolicyAllowsOnlyOurOwnScriptsAndTheService) {
  const std::string policy = content_security_policy("https://api.example.test");
  // The semicolon matters: it shows that no further source follows 'self' in the directive.
  EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
  EXPECT_NE(policy.find("connect-src 'self' https://api.example.test wss://api.example.test;"), std::string::npos)
      << policy;
  // The socket scheme follows the service's: https gives wss, plain http gives ws, and the port is
  // kept.
  EXPECT_NE(content_security_policy("http://127.0.0.1:8080").find("ws://127.0.0.1:8080"), std::string::npos);
  EXPECT_NE(content_security_policy("").find("connect-src 'self';"), std::string::npos);
}

TEST(BuiltInConfiguration, WindowsIdentityAndUpdates) {
  const AppConfig config = build_app_config();
  EXPECT_EQ(config.product_name, "Korvel");
  // Pinned to the exact text, so a version change must be made here too.
  EXPECT_EQ(config.version, "0.1.5");
  EXPECT_EQ(config.identifier, "com.vantromel.korvel");
  ASSERT_EQ(config.windows.size(), 2u);
  const WindowSpec* panel = find_window(config, "panel");
  const WindowSpec* today = find_window(config, "today");
  // Both pointers are dereferenced below, so a missing window has to end the test here.
  ASSERT_TRUE(panel && today);
  EXPECT_EQ(std::tie(panel->page, panel->title, panel->width, panel->height, panel->min_width, panel->min_height,
                     panel->visible),
            std::make_tuple(std::string("index.html"), std::string("Korvel"), 420, 700, 380, 560, true));
  // Unlike the panel, this window starts hidden.
  EXPECT_EQ(std::tie(today->page, today->title, today->width, today->height, today->min_width, today->min_height,
                     today->visible),
            std::make_tuple(std::string("today.html"), std::string("Today"), 520, 640, 380, 420, false));
  EXPECT_EQ(find_window(config, "field"), nullptr) << "the quick-ask window is made at run time";
  // Only the end of the address is pinned; the double-braced names must remain in it as literal
  // text.
  EXPECT_TRUE(config.updater.endpoint.ends_with("/updates/{{target}}/{{arch}}/{{current_version}}"));
  EXPECT_EQ(config.speech_program, "korvel-stt");
}

}  // namespace
}  // namespace korvel
