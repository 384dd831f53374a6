/*
 * Builds the table of named operations that pages call, and the link opener they share with other
 * callers. Each handler receives the calling window's label, the JSON arguments and a `Done`
 * callback, and reports its result through that callback. Most answer before returning; the folder
 * dialog answers from a later GTK signal and the update check from a pool thread, so both keep
 * `Done` alive beyond the call. Relaunching is the exception: it never answers, because the
 * process is replaced or ends.
 */
#include "shell/desktop_part/shell_operations.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "base/launch_log.h"
#include "base/process.h"
#include "base/threads.h"
#include "shell/desktop_part/app.h"
#include "shell/desktop_part/quick_ask.h"
#include "shell/update_check.h"

namespace korvel {
namespace {

using Done = std::function<void(Result<Json>)>;

// Lowers byte by byte through the C locale functions, enough for the ASCII scheme names it is
// compared with.
std::string lower(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A missing key and a value that is not a string both give "". The callers rely on that: open_link
// refuses "" for having no colon, and reveal refuses an empty path.
std::string text_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Success carries no value, so the page receives JSON null; a failure passes on only its message.
Result<Json> null_or_error(const Status& status) {
  if (!status) return fail(status.error().message);
  return Json();
}

// The folder that holds `path` (the folder itself for a folder), opened in
// the file manager.
Status reveal(const std::string& path) {
  namespace fs = std::filesystem;
  // With an error code, exists and is_directory report failure as false instead of throwing, so a
  // path that cannot be examined is refused like an absent one.
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec)) return fail(path + " does not exist");
  // For the file /home/a/notes.txt this is /home/a; for the directory /home/a it is /home/a
  // itself.
  const fs::path folder = fs::is_directory(path, ec) ? fs::path(path) : fs::path(path).parent_path();
  auto started = start_detached_process({"xdg-open", folder.string()});
  if (!started) return fail(started.error().message);
  return {};
}

// Returns as soon as the dialog is shown; `done` runs later, from the response signal on the GTK
// loop.
void open_folder_dialog(App& app, const std::string& window, Done done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new("Choose a folder", app.window(window),
                                                             GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Choose", "Cancel");
  // Started in the home folder, not on "Recent", where a typed path and Return choose nothing.
  (void)gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
  // A C signal handler can carry only a pointer, so the callback moves to the heap and the handler
  // takes it back.
  auto* pending = new Done(std::move(done));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     // Takes ownership, so the callback is freed when the handler ends. A second
                     // response would use freed memory, hence the dialog is released below after
                     // its first.
                     std::unique_ptr<Done> done(static_cast<Done*>(data));
                     Json answer;  // null: nothing chosen
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // NULL when the choice has no local path; the answer then stays null, as
                       // for a cancel.
                       if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                         answer = std::string(path);
                         g_free(path);
                       }
                     }
                     (*done)(answer);
                     g_object_unref(d);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void start_dragging(App& app, const std::string& window) {
  GtkWindow* w = app.window(window);
  if (w == nullptr) return;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;  // no pointer: nothing to drag with
  gint x = 0, y = 0;
  // These are root-window coordinates, which the move drag expects; the 1 passed below is the left
  // button.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
}

// execv returns only on failure, so the lines after it are the failure path. The new process gets
// just the program name, not the arguments of this run.
[[noreturn]] void relaunch() {
  launch_log("shell: restarting");
  char program[] = "korvel";
  char* argv[] = {program, nullptr};
  ::execv("/proc/self/exe", argv);
  launch_log(std::string("shell: restart failed: ") + std::strerror(errno));
  std::exit(1);
}

}  // namespace

Status open_link(std::string_view url) {
  const std::string scheme = lower(url.substr(0, url.find(':')));
  const bool allowed = url.find(':') != std::string_view::npos &&
                       (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel");
  if (!allowed) return fail("Korvel opens only web, e-mail and phone links.");
  auto started = start_detached_process({"xdg-open", std::string(url)});
  if (!started) return fail(started.error().message);
  return {};
}

std::map<std::string, ShellOperation, std::less<>> shell_operations(App& app) {
  App* a = &app;
  return {
      {"app.version", [a](const std::string&, const Json&, Done done) { done(Json(a->config().version)); }},
      {"window.hide",
       [a](const std::string& window, const Json&, Done done) {
         a->hide(window);
         done(Json());
       }},
      {"window.startDragging",
       [a](const std::string& window, const Json&, Done done) {
         start_dragging(*a, window);
         done(Json());
       }},
      {"dialog.openFolder",
       [a](const std::string& window, const Json&, Done done) { open_folder_dialog(*a, window, std::move(done)); }},
      {"opener.openUrl",
       [](const std::string&, const Json& args, Done done) { done(null_or_error(open_link(text_arg(args, "url")))); }},
      {"opener.reveal",
       [](const std::string&, const Json& args, Done done) { done(null_or_error(reveal(text_arg(args, "path")))); }},
      {"updater.check",
       [a](const std::string&, const Json&, Done done) {
         if (!checks_for_updates(a->config())) {
           launch_log(std::string("updater: ") + kNoUpdateChecks);
           done(Json{{"checks", false}, {"reason", kNoUpdateChecks}});
           return;
         }
         // The configuration and `done` are copied into the task, since it may run after this
         // handler has returned.
         BlockingPool::shared().post([config = a->config(), done] { done(check_for_update(config)); });
       }},
      {"updater.install", [](const std::string&, const Json&,
                             Done done) { done(fail("On Linux, Korvel is updated by your package manager.")); }},
      {"process.relaunch", [](const std::string&, const Json&, Done) { relaunch(); }},
      {"field.shortcut",
       [](const std::string&, const Json&, Done done) {
         auto quick_ask = running_quick_ask();
         done(quick_ask
                  ? quick_ask->shortcut_state()
                  : Json{{"accelerator", ""}, {"working", false}, {"why", "the quick-ask panel is not made yet"}});
       }},
      {"field.speaking",
       [](const std::string&, const Json& args, Done done) {
         auto quick_ask = running_quick_ask();
         auto it = args.find("speaking");
         // Only a JSON true turns speaking on; a missing key, a string or a number counts as
         // false. Without a panel the call still answers null.
         if (quick_ask) quick_ask->set_speaking(it != args.end() && *it == true);
         done(Json());
       }},
  };
}

}  // namespace korvel
