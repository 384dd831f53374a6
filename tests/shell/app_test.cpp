// The real desktop application on a private display and session bus: the
// built-in pages load, call commands and shell operations through the page
// bridge, receive events sent from other threads; closing hides a window and
// a second launch shows the panel again.
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/desktop_session.h"
#include "shell/probe.h"
#include "shell/x11_windows.h"
#include "support/key_grab.h"

#include <X11/keysym.h>

namespace korvel {
namespace {

using testing::DesktopSession;
using testing::ProbeLine;
using testing::RunningKorvel;
using testing::X11Windows;

// One application on its own desktop with its own data folder and home.
class DesktopApp : public ::testing::Test {
 protected:
  void start(const std::string& probe_body) {
    ASSERT_TRUE(desktop_.ready()) << desktop_.error();
    testing::write_file(dir_ / "probe.js", testing::probe_script(probe_body));
    env_ = desktop_.env();
    const auto folders = testing::app_folders(dir_.path());
    env_.insert(env_.end(), folders.begin(), folders.end());
    env_.insert(env_.end(), {{"KORVEL_API_URL", "http://127.0.0.1:9"},
                             {"KORVEL_MODEL_HUB_URL", "http://127.0.0.1:9"},
                             {"KORVEL_PAGE_PROBE", (dir_ / "probe.js").string()}});
    app_ = std::make_unique<RunningKorvel>(env_);
    ASSERT_TRUE(app_->started()) << app_->error();
  }

  // The next probe line from `page` that has `key`.
  std::optional<ProbeLine> next(const std::string& page, const std::string& key,
                                std::chrono::seconds limit = std::chrono::seconds(90)) {
    auto line = app_->wait_for(
        [&](const ProbeLine& l) {
          return l.message.is_object() && l.message.value("page", "") == page && l.message.contains(key);
        },
        limit);
    if (!line) {
      ADD_FAILURE() << "no " << key << " from " << page << "; standard output:\n"
                    << app_->output() << "standard error:\n"
                    << app_->errors();
    }
    return line;
  }

  DesktopSession desktop_;
  testing::TempDir dir_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::unique_ptr<RunningKorvel> app_;
};

TEST_F(DesktopApp, PagesCallCommandsAndShellOperations) {
  start(R"JS(
  if (page !== "index.html") return;
  const calls = [
    { kind: "command", command: "ping", args: {} },
    { kind: "command", command: "Ping", args: {} },
    { kind: "command", command: "scan", args: {} },
    { kind: "command", command: "timeline", args: { limit: -1 } },
    { kind: "command", command: "notes_access" },
    { kind: "command", command: "voice_start", args: {} },
    { kind: "command", command: "open_settings", args: { pane: 3 } },
    { kind: "shell", op: "app.version", args: {} },
    { kind: "shell", op: "opener.openUrl", args: { url: "file:///etc/passwd" } },
    { kind: "shell", op: "updater.check", args: {} },
    { kind: "shell", op: "updater.install", args: {} },
    { kind: "shell", op: "no.such.op", args: {} },
    { kind: "neither" },
  ];
  Promise.all(calls.map((m) => send(m).then((r) => r, (e) => ({ rejected: String(e) }))))
    .then((results) => post({ results }));
  Promise.all(["/field.html", "/today.html", "/missing.html"].map((p) =>
    fetch(p).then((r) => r.ok, () => false))).then((found) => post({ found }));
  const s = document.createElement("script");
  s.textContent = "window.__inlineRan = true";
  document.head.appendChild(s);
  setTimeout(() => post({ inlineRan: window.__inlineRan === true,
                          rendered: document.getElementById("root").childElementCount > 0,
                          styled: document.styleSheets.length > 0 &&
                                  [...document.styleSheets].every((sheet) => sheet.cssRules.length > 0) }), 500);
)JS");
  ASSERT_TRUE(next("index.html", "loaded"));
  ASSERT_TRUE(next("today.html", "loaded")) << "the hidden today window loads its page too";

  auto results = next("index.html", "results");
  ASSERT_TRUE(results);
  const Json expected = Json::parse(R"([
    {"ok": "pong"},
    {"err": "Command Ping not found"},
    {"err": "invalid args `text` for command `scan`: command scan missing required key text"},
    {"err": "invalid args `limit` for command `timeline`: invalid value: number -1, expected a non-negative integer"},
    {"ok": "unused"},
    {"err": "Voice is off. Turn on Talk to Korvel in Settings."},
    {"err": "invalid args `pane` for command `open_settings`: invalid type: number 3, expected a string"},
    {"ok": "0.1.5"},
    {"err": "Korvel opens only web, e-mail and phone links."},
    {"ok": {"checks": false, "reason": "This build of Korvel has no update key, so it does not check for updates."}},
    {"err": "On Linux, Korvel is updated by your package manager."},
    {"err": "Unknown shell operation no.such.op"},
    {"err": "A page message needs a kind of command or shell"}
  ])");
  ASSERT_EQ(results->message["results"].size(), expected.size());
  // Member order carries no meaning in JSON, and the page's engine does not keep it on the way back.
  auto unordered = [](const Json& j) { return nlohmann::json::parse(j.dump()); };
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(unordered(results->message["results"][i]), unordered(expected[i])) << i;
  }

  auto found = next("index.html", "found");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->message["found"], Json::parse("[true, true, false]")) << "every built page is served, nothing else";
  auto inline_script = next("index.html", "inlineRan");
  ASSERT_TRUE(inline_script);
  EXPECT_EQ(inline_script->message["inlineRan"], false) << "the content-security policy refuses inline scripts";
  EXPECT_EQ(inline_script->message["rendered"], true) << "the page's own module scripts run";
  EXPECT_EQ(inline_script->message["styled"], true) << "every stylesheet of the page applies";

  // The panel as it looks, kept beside the build for a look by eye.
  const auto shot = std::filesystem::path(KORVEL_BIN_DIR).parent_path() / "artifacts" / "shell-panel.png";
  std::filesystem::create_directories(shot.parent_path());
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let the page paint
  X11Windows x(desktop_.display());
  ASSERT_TRUE(x.open());
  const Window panel = x.find("Korvel");
  ASSERT_NE(panel, 0u);
  auto taken = run_process({"import", "-display", desktop_.display(), "-window", std::to_string(panel), shot.string()},
                           {.deadline = std::chrono::seconds(60)});
  ASSERT_TRUE(taken && taken->ok()) << (taken ? taken->err : taken.error().message);
  EXPECT_EQ(testing::read_file(shot).substr(1, 3), "PNG");
}

TEST_F(DesktopApp, AnEventSentFromAWorkerThreadReachesEveryPage) {
  // index_cancel runs on the blocking pool and tells the pages the new list.
  // Each page asks once it has loaded, so the later ask reaches both.
  start(R"JS(
  send({ kind: "command", command: "index_cancel", args: { path: "/no/such/folder" } })
    .then((r) => post({ cancelled: r }));
)JS");
  ASSERT_TRUE(next("index.html", "cancelled"));
  ASSERT_TRUE(next("today.html", "cancelled"));
  for (const char* page : {"index.html", "today.html"}) {
    auto event = next(page, "event");
    ASSERT_TRUE(event) << page;
    EXPECT_EQ(event->message["event"], "index") << page;
    EXPECT_EQ(event->message["payload"], Json::array()) << page;
  }
}

TEST_F(DesktopApp, ClosingHidesAndASecondLaunchShowsThePanel) {
  start("");
  ASSERT_TRUE(next("index.html", "loaded"));
  X11Windows x(desktop_.display());
  ASSERT_TRUE(x.open());
  Window panel = 0;
  ASSERT_TRUE(X11Windows::eventually([&] { return (panel = x.find("Korvel")) != 0 && x.shown(panel); },
                                     std::chrono::seconds(30)));
  EXPECT_FALSE(x.shown(x.find("Today"))) << "the today window starts hidden";

  x.request_close(panel);
  EXPECT_TRUE(X11Windows::eventually([&] { return !x.shown(panel); }, std::chrono::seconds(30)));
  EXPECT_TRUE(app_->alive()) << "closing the last shown window does not end the application";
  EXPECT_EQ(x.find("Korvel"), panel) << "the window is hidden, not destroyed";

  // A second copy hands over to the first and ends.
  auto second =
      run_process({std::string(KORVEL_BIN_DIR) + "/korvel"}, {.deadline = std::chrono::seconds(60), .env = env_});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->exit_code, 0) << second->err;
  EXPECT_TRUE(X11Windows::eventually([&] { return x.shown(panel); }, std::chrono::seconds(30)));
  EXPECT_TRUE(app_->alive());
}

// The quick-ask panel of the real application: hidden at start, its global
// shortcut (pressed and released with xdotool) tells every page about the
// key and shows the panel, and Escape hides it again.
TEST_F(DesktopApp, TheShortcutOpensTheQuickAskPanelAndEscapeClosesIt) {
  start("");
  ASSERT_TRUE(next("field.html", "loaded"));
  X11Windows x(desktop_.display());
  ASSERT_TRUE(x.open());
  Window field = 0;
  ASSERT_TRUE(X11Windows::eventually([&] { return (field = x.find("Ask Korvel")) != 0; }, std::chrono::seconds(30)));
  EXPECT_FALSE(x.shown(field)) << "the quick-ask panel starts hidden";

  auto xdotool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto out = run_process(args, {.deadline = std::chrono::seconds(30), .env = env_});
    return out && out->ok();
  };
  auto event = [&](const std::string& name) -> Json {
    auto line = next("field.html", "event");
    while (line && line->message["event"] != name) line = next("field.html", "event");
    return line ? line->message["payload"] : Json("no " + name);
  };
  ASSERT_TRUE(xdotool({"keydown", "alt+space"}));
  EXPECT_EQ(event("field-key"), Json(true));
  EXPECT_EQ(event("field-shown"), Json(true));
  EXPECT_TRUE(X11Windows::eventually([&] { return x.shown(field); }, std::chrono::seconds(30)));
  ASSERT_TRUE(xdotool({"keyup", "alt+space"}));
  EXPECT_EQ(event("field-key"), Json(false));

  // Escape is bound once the toggle is complete (the launch log, echoed on
  // standard error, says so).
  ASSERT_TRUE(X11Windows::eventually([&] { return app_->errors().find("field: escape bound") != std::string::npos; },
                                     std::chrono::seconds(30)));
  ASSERT_TRUE(xdotool({"key", "Escape"}));
  EXPECT_EQ(event("field-shown"), Json(false));
  EXPECT_TRUE(X11Windows::eventually([&] { return !x.shown(field); }, std::chrono::seconds(30)));
  EXPECT_TRUE(app_->alive());
}

// The window manager's close request (Alt+F4, a close button) hides the
// quick-ask panel without a toggle: Escape is let go all the same.
TEST_F(DesktopApp, ClosingTheQuickAskPanelLetsEscapeGo) {
  start("");
  ASSERT_TRUE(next("field.html", "loaded"));
  X11Windows x(desktop_.display());
  ASSERT_TRUE(x.open());
  Window field = 0;
  ASSERT_TRUE(X11Windows::eventually([&] { return (field = x.find("Ask Korvel")) != 0; }, std::chrono::seconds(30)));
  auto xdotool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto out = run_process(args, {.deadline = std::chrono::seconds(30), .env = env_});
    return out && out->ok();
  };
  ASSERT_TRUE(xdotool({"key", "alt+space"}));
  ASSERT_TRUE(X11Windows::eventually([&] { return app_->errors().find("field: escape bound") != std::string::npos; },
                                     std::chrono::seconds(30)));
  EXPECT_FALSE(testing::key_free_for_others(desktop_.display(), XK_Escape, 0));
  x.request_close(x.find("Ask Korvel"));
  EXPECT_TRUE(X11Windows::eventually([&] { return !x.shown(x.find("Ask Korvel")); }, std::chrono::seconds(30)));
  EXPECT_TRUE(X11Windows::eventually([&] { return app_->errors().find("field: escape released") != std::string::npos; },
                                     std::chrono::seconds(30)))
      << app_->errors();
  EXPECT_TRUE(testing::key_free_for_others(desktop_.display(), XK_Escape, 0))
      << "Escape is still taken from every other program";
  // The pages heard that the panel went away.
  auto line = next("field.html", "event");
  while (line && !(line->message["event"] == "field-shown" && line->message["payload"] == false))
    line = next("field.html", "event");
  EXPECT_TRUE(line);
  EXPECT_TRUE(app_->alive());
}

// Alt+Space held by another program at start: the pages can tell that the
// shortcut does not work, and why.
TEST_F(DesktopApp, AShortcutAnotherProgramHoldsIsReportedToThePages) {
  Display* other = XOpenDisplay(desktop_.display().c_str());
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_space), Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other, False);
  start(R"JS(
  if (page !== "field.html") return;
  send({ kind: "shell", op: "field.shortcut", args: {} }).then((r) => post({ shortcut: r }));
  const look = setInterval(() => {
    const line = document.querySelector(".shortcut-broken");
    if (line) { clearInterval(look); post({ brokenLine: line.textContent }); }
  }, 100);
)JS");
  auto shortcut = next("field.html", "shortcut");
  ASSERT_TRUE(shortcut);
  const Json& state = shortcut->message["shortcut"]["ok"];
  EXPECT_EQ(state.value("accelerator", ""), "Alt+Space");
  EXPECT_EQ(state.value("working", true), false);
  EXPECT_EQ(state.value("why", ""), "another application already uses Alt+Space");
  auto line = next("field.html", "brokenLine");
  ASSERT_TRUE(line);
  EXPECT_EQ(
      line->message["brokenLine"],
      "Alt+Space is not working: another application already uses Alt+Space. Choose another in Korvel's settings.");
  XCloseDisplay(other);
}

// Xvfb runs no compositing manager: the quick-ask window is opaque and its
// page told so. When one starts (it owns the _NET_WM_CM_S0 selection) the
// window becomes see-through, and opaque again when it goes.
TEST_F(DesktopApp, TheQuickAskWindowIsOpaqueWithoutACompositingManager) {
  start(R"JS(
  if (page !== "field.html") return;
  let last = "";
  setInterval(() => {
    const now = document.documentElement.dataset.window || "";
    if (now !== last) { last = now; post({ windowKind: now }); }
  }, 50);
)JS");
  auto kind = [&](const std::string& wanted) {
    auto line = app_->wait_for(
        [&](const ProbeLine& l) { return l.message.is_object() && l.message.value("windowKind", "") == wanted; });
    return line.has_value();
  };
  X11Windows x(desktop_.display());
  ASSERT_TRUE(x.open());
  Display* d = XOpenDisplay(desktop_.display().c_str());
  ASSERT_NE(d, nullptr);
  auto depth = [&] {
    XWindowAttributes attrs{};
    const Window w = x.find("Ask Korvel");
    return w != 0 && XGetWindowAttributes(d, w, &attrs) ? attrs.depth : 0;
  };
  ASSERT_TRUE(kind("opaque")) << app_->errors();
  EXPECT_EQ(depth(), 24);

  // A stand-in compositing manager: the owner of the selection.
  const Window owner = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False), owner, CurrentTime);
  XSync(d, False);
  EXPECT_TRUE(kind("clear")) << app_->errors();
  EXPECT_TRUE(X11Windows::eventually([&] { return depth() == 32; }, std::chrono::seconds(30)));
  XDestroyWindow(d, owner);
  XSync(d, False);
  EXPECT_TRUE(kind("opaque")) << app_->errors();
  EXPECT_TRUE(X11Windows::eventually([&] { return depth() == 24; }, std::chrono::seconds(30)));

  // The panel as it looks without a compositing manager, for a look by eye.
  auto xdotool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto out = run_process(args, {.deadline = std::chrono::seconds(30), .env = env_});
    return out && out->ok();
  };
  ASSERT_TRUE(xdotool({"key", "alt+space"}));
  ASSERT_TRUE(X11Windows::eventually([&] { return x.shown(x.find("Ask Korvel")); }, std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let the page paint
  const auto shot = std::filesystem::path(KORVEL_BIN_DIR).parent_path() / "artifacts" / "shell-field-opaque.png";
  std::filesystem::create_directories(shot.parent_path());
  auto taken = run_process(
      {"import", "-display", desktop_.display(), "-window", std::to_string(x.find("Ask Korvel")), shot.string()},
      {.deadline = std::chrono::seconds(60)});
  EXPECT_TRUE(taken && taken->ok());
  XCloseDisplay(d);
  EXPECT_TRUE(app_->alive());
}

// Events that pile up while the main thread is busy reach a page in one
// script run instead of one run each. The page counts the runs:
// a microtask queued by the first event of a run fires only after the run.
TEST_F(DesktopApp, EventsThatComeTogetherReachAPageInOneScript) {
  start(R"JS(
  if (page !== "index.html") return;
  const N = 1000;
  let events = 0, runs = 0, inRun = false;
  const probe = Object.getOwnPropertyDescriptor(window, "__korvelEvent");
  Object.defineProperty(window, "__korvelEvent", {
    configurable: true,
    get() {
      return (name, payload) => {
        if (name !== "index") return;
        events++;
        if (!inRun) { inRun = true; runs++; queueMicrotask(() => { inRun = false; }); }
        if (events === N) post({ events, runs });
      };
    },
    set(fn) { probe.set.call(window, fn); },
  });
  for (let i = 0; i < N; i++) send({ kind: "command", command: "index_cancel", args: { path: "/no/such/folder" } });
)JS");
  auto counted = next("index.html", "runs", std::chrono::seconds(240));
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->message["events"], 1000);
  EXPECT_LT(counted->message["runs"].get<int>(), 1000) << "every event cost the page a script run of its own";
  EXPECT_TRUE(app_->alive());
}

}  // namespace
}  // namespace korvel
