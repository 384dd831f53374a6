// The status-bar icon's handlers, called as the desktop would call them (a
// private X server has no tray to click on): the left click acts on its
// release only, the menu shows, toggles and quits. And the folder dialog the
// pages open, which starts in the home folder.
#include "shell/desktop_part/tray.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "shell/desktop_part/shell_operations.h"
#include "support/desktop.h"
#include "support/eventually.h"

namespace korvel {
namespace {

using testing::Desktop;
using Asked = std::vector<std::string>;

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop().ok()) << desktop().error();
    desktop().on_gtk([] {
      auto& app = desktop().app();
      for (const char* label : {"panel", "today"}) {
        if (app.window(label) != nullptr) continue;
        WindowSpec spec;
        spec.label = label;
        spec.width = 420;
        spec.height = 300;
        spec.visible = std::string_view(label) == "panel";
        (void)app.create_window(spec);
      }
      app.asked();
    });
  }
  static Desktop& desktop() { return Desktop::get(); }
  TrayHost host() {
    return TrayHost{desktop().app(), [this] { ++toggles_; }};
  }
  // Runs a handler on the GTK thread and answers what the application was asked.
  template <class F>
  Asked after(F handler) {
    return desktop().on_gtk([&] {
      handler();
      return desktop().app().asked();
    });
  }
  bool panel_visible() {
    return desktop().on_gtk([] { return bool(gtk_widget_get_visible(GTK_WIDGET(desktop().app().window("panel")))); });
  }
  int toggles_ = 0;
};

TEST_F(TrayTest, TheIconAndItsMenuBuild) {
  EXPECT_TRUE(desktop().on_gtk([&] { return build_tray(host()).has_value(); }));
}

TEST_F(TrayTest, AskKorvelShowsTheShortcutInUseOrNone) {
  struct Case {
    const char* state;
    const char* shown;
  };
  const Case cases[] = {
      {R"({"accelerator":"Alt+Space","working":true,"why":""})", "Alt+Space"},
      {R"({"accelerator":"Control+Shift+KeyK","working":true,"why":""})", "Control+Shift+KeyK"},
      // the default is held by another program, or a recorded one failed: nothing is offered
      {R"({"accelerator":"Alt+Space","working":false,"why":"Another application uses Alt+Space."})", ""},
      {R"({"accelerator":"","working":false,"why":"no X display"})", ""},
      {"null", ""},
      {R"({"working":true})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_field_accelerator(parse_json(c.state).value()), c.shown) << c.state;

  // the menu reads the shortcut when it is built (and again each time it opens)
  int asked = 0;
  TrayHost h = host();
  h.field_shortcut = [&asked] {
    ++asked;
    return parse_json(R"({"accelerator":"Control+Shift+KeyK","working":true,"why":""})").value();
  };
  EXPECT_TRUE(desktop().on_gtk([&] { return build_tray(h).has_value(); }));
  EXPECT_EQ(asked, 1);
}

TEST_F(TrayTest, TheLeftClickActsOnItsReleaseOnly) {
  const TrayHost h = host();
  using K = TrayEvent;
  struct Case {
    const char* name;
    TrayEvent event;
  };
  const Case ignored[] = {
      {"left press", {K::kClick, TrayButton::kLeft, false}},
      {"right press", {K::kClick, TrayButton::kRight, false}},
      {"right release", {K::kClick, TrayButton::kRight, true}},
      {"middle release", {K::kClick, TrayButton::kMiddle, true}},
      {"double click", {K::kDoubleClick, TrayButton::kLeft, false}},
      {"pointer enters", {K::kEnter, TrayButton::kLeft, false}},
      {"pointer moves", {K::kMove, TrayButton::kLeft, false}},
      {"pointer leaves", {K::kLeave, TrayButton::kLeft, false}},
  };
  for (const auto& c : ignored) EXPECT_EQ(after([&] { on_tray_click(h, c.event); }), Asked{}) << c.name;

  const TrayEvent release{K::kClick, TrayButton::kLeft, true};
  ASSERT_TRUE(panel_visible());
  EXPECT_EQ(after([&] { on_tray_click(h, release); }), Asked{"hide panel"});
  EXPECT_FALSE(panel_visible());
  EXPECT_EQ(after([&] { on_tray_click(h, release); }), Asked{"show panel"});
  EXPECT_TRUE(panel_visible());
  EXPECT_EQ(toggles_, 0);
}

TEST_F(TrayTest, MenuItems) {
  const TrayHost h = host();
  struct Case {
    const char* id;
    Asked asked;
    int toggles;
  };
  const Case cases[] = {
      {"open", {"show panel"}, 0},                                  // shown already: only brought forward
      {"today", {"show today", "emit today today-shown true"}, 0},  // the page reads its day anew
      {"field", {}, 1},
      {"quit", {}, 0},  // the Quit item is not an id of this handler
      {"", {}, 0},
  };
  for (const auto& c : cases) {
    toggles_ = 0;
    EXPECT_EQ(after([&] { on_tray_menu(h, c.id); }), c.asked) << c.id;
    EXPECT_EQ(toggles_, c.toggles) << c.id;
  }
  EXPECT_TRUE(panel_visible());
  EXPECT_TRUE(
      desktop().on_gtk([] { return bool(gtk_widget_get_visible(GTK_WIDGET(desktop().app().window("today")))); }));
}

TEST_F(TrayTest, AMissingPanelMakesTheClickDoNothing) {
  testing::FakeApp empty;
  TrayHost h{empty, [] {}};
  EXPECT_EQ(desktop().on_gtk([&] {
    on_tray_click(h, TrayEvent{TrayEvent::kClick, TrayButton::kLeft, true});
    on_tray_menu(h, "today");
    return empty.asked();
  }),
            (Asked{"show today", "emit today today-shown true"}));  // asked, but there is no such window: nothing shows
}

// The folder dialog the pages open (dialog.openFolder) starts in the home
// folder, so a typed path and Return choose that folder instead of searching
// "Recent".
// The file chooser dialog among the shown windows, or null.
GtkFileChooser* shown_chooser() {
  GtkFileChooser* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_FILE_CHOOSER(w->data);
  }
  g_list_free(windows);
  return found;
}

// The current folder of the shown file chooser, or why there is none.
std::string chooser_folder() {
  GtkFileChooser* chooser = shown_chooser();
  if (chooser == nullptr) return "no dialog shown";
  char* current = gtk_file_chooser_get_current_folder(chooser);
  std::string answer = current != nullptr ? current : "no current folder";
  g_free(current);
  return answer;
}

TEST(FolderDialog, StartsInTheHomeFolder) {
  Desktop& desktop = Desktop::get();
  ASSERT_TRUE(desktop.ok()) << desktop.error();
  desktop.on_gtk([&] {
    auto& app = desktop.app();
    if (app.window("panel") == nullptr) {
      WindowSpec spec;
      spec.label = "panel";
      spec.width = 420;
      spec.height = 300;
      spec.visible = true;
      (void)app.create_window(spec);
    }
    auto ops = shell_operations(app);
    ops.at("dialog.openFolder")("panel", Json::object(), [](Result<Json>) {});
  });
  const std::string home = desktop.on_gtk([] { return std::string(g_get_home_dir()); });
  // the chooser reads the folder on GTK's loop: its answer comes a little later
  std::string folder;
  EXPECT_TRUE(testing::eventually([&] { return (folder = desktop.on_gtk(chooser_folder)) == home; })) << folder;
  desktop.on_gtk([] {
    if (GtkFileChooser* chooser = shown_chooser()) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  });
}

}  // namespace
}  // namespace korvel
