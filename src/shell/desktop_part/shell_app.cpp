#include "shell/desktop_part/shell_app.h"

#include <libsoup/soup.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "base/data_dir.h"
#include "base/launch_log.h"
#include "service/requests.h"
#include "shell/assets.h"
#include "shell/main_thread.h"
#include "shell/desktop_part/shell_operations.h"

namespace korvel {
namespace {

std::string page_uri(const std::string& page) { return std::string(kPageOrigin) + "/" + page; }

bool is_page_uri(const char* uri) {
  return uri != nullptr && std::string_view(uri).starts_with(std::string(kPageOrigin) + "/");
}

// Serves the built-in files, each with the content-security policy.
void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  const Asset* asset = find_asset(path);
  if (asset == nullptr) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not a built-in page file", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes live as long as the program: the stream need not copy them.
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(), asset->bytes.size(), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, asset->bytes.size());
  const std::string type = mime_type(path);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers replace what the response had: the type goes in them too,
  // or "nosniff" makes the engine drop every stylesheet.
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  static const std::string policy = content_security_policy(service_base_url());
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// What a page's message handler knows of its page; lives as long as the window.
struct Sender {
  ShellApp* app;
  std::string label;
  WebKitWebView* view;
};

struct ReplyTarget {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// Main thread: sends one reply to the page and lets go of it.
void send_reply(ReplyTarget target, const Json& reply) {
  const std::string text = reply.dump(-1, ' ', true, Json::error_handler_t::replace);
  JSCValue* value = jsc_value_new_from_json(target.context, text.c_str());
  webkit_script_message_reply_return_value(target.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(target.reply);
  g_object_unref(target.context);
}

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* sender = static_cast<Sender*>(data);
  ReplyTarget target{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  auto answer = [target](Json r) {
    if (on_main_thread()) {
      send_reply(target, r);
    } else {
      post_to_main([target, r = std::move(r)] { send_reply(target, r); });
    }
  };
  // Only the built-in pages reach the application: a page from anywhere else
  // that ended up in the view gets no command.
  if (!is_page_uri(webkit_web_view_get_uri(sender->view))) {
    answer(page_reply(fail("This page may not call Korvel.")));
    return TRUE;
  }
  char* json = jsc_value_to_json(value, 0);
  auto message = parse_json(json ? json : "null");
  g_free(json);
  sender->app->bridge().handle(sender->label, message ? *message : Json(), answer);
  return TRUE;
}

// Test hook (KORVEL_PAGE_PROBE): what the probe script posts is printed on
// standard output as "probe <window> <json>".
void on_probe_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* sender = static_cast<Sender*>(data);
  char* json = jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0);
  std::printf("probe %s %s\n", sender->label.c_str(), json ? json : "null");
  std::fflush(stdout);
  g_free(json);
}

gboolean hide_on_close(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE;  // the close is cancelled: windows live until the process ends
}

// Links and pages outside the built-in ones never open inside a window: the
// allowed schemes go to the desktop's handler, the rest are dropped.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(uri)) return FALSE;
  if (uri != nullptr && std::string_view(uri) != "about:blank") {
    if (auto opened = open_link(uri); !opened) launch_log("shell: link not opened: " + opened.error().message);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A window whose page paints its own shape: see-through where a compositing
// manager blends windows, opaque where none does (an X server without one
// shows stale pixels and black corners through a see-through window). The
// page learns which from `data-window` ("clear" or "opaque") on its root.
struct SeeThrough {
  GtkWidget* window;
  WebKitWebView* view;
  bool stale = false;  // the desktop changed while the window was shown
};

void mark_page(SeeThrough* s) {
  const bool clear = gtk_widget_get_visual(s->window) == gdk_screen_get_rgba_visual(gtk_widget_get_screen(s->window)) &&
                     gdk_screen_is_composited(gtk_widget_get_screen(s->window));
  const std::string script =
      std::string("document.documentElement.dataset.window=\"") + (clear ? "clear" : "opaque") + "\";";
  webkit_web_view_evaluate_javascript(s->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The visual of a window is fixed once it is realized: it is made again.
void apply_see_through(SeeThrough* s) {
  GdkScreen* screen = gtk_widget_get_screen(s->window);
  GdkVisual* rgba = gdk_screen_is_composited(screen) ? gdk_screen_get_rgba_visual(screen) : nullptr;
  const bool realized = gtk_widget_get_realized(s->window);
  if (realized) gtk_widget_unrealize(s->window);
  gtk_widget_set_visual(s->window, rgba != nullptr ? rgba : gdk_screen_get_system_visual(screen));
  gtk_widget_set_app_paintable(s->window, rgba != nullptr);
  const GdkRGBA clear{0, 0, 0, 0}, white{1, 1, 1, 1};
  webkit_web_view_set_background_color(s->view, rgba != nullptr ? &clear : &white);
  if (realized) gtk_widget_realize(s->window);  // a hidden window keeps its place on the display
  s->stale = false;
  mark_page(s);
}

void on_composited_changed(GdkScreen*, gpointer data) {
  auto* s = static_cast<SeeThrough*>(data);
  if (gtk_widget_get_visible(s->window)) {
    s->stale = true;  // remade when next hidden: unrealizing would take it off the screen
  } else {
    apply_see_through(s);
  }
}

// After the hide has run its course: the window is made again outside it.
void see_through_hidden(GtkWidget*, gpointer data) {
  g_idle_add(
      +[](gpointer d) {
        auto* s = static_cast<SeeThrough*>(d);
        if (s->stale && !gtk_widget_get_visible(s->window)) apply_see_through(s);
        return G_SOURCE_REMOVE;
      },
      data);
}

void see_through_loaded(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) mark_page(static_cast<SeeThrough*>(data));
}

void make_see_through(GtkWidget* window, WebKitWebView* view) {
  auto* s = new SeeThrough{window, view};  // lives as long as the window: to the end
  apply_see_through(s);
  g_signal_connect(gtk_widget_get_screen(window), "composited-changed", G_CALLBACK(on_composited_changed), s);
  g_signal_connect(window, "hide", G_CALLBACK(see_through_hidden), s);
  g_signal_connect(view, "load-changed", G_CALLBACK(see_through_loaded), s);
}

std::string read_probe_script() {
  const char* path = std::getenv("KORVEL_PAGE_PROBE");
  if (path == nullptr || *path == '\0') return {};
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The shortest time between two deliveries of events to the pages.
constexpr auto kEventInterval = std::chrono::milliseconds(50);

// One event as the arguments of the page's handler: `"name",payload`.
std::string event_call(std::string_view name, const Json& payload) {
  // ASCII-only JSON is a valid script expression.
  auto dump = [](const Json& j) { return j.dump(-1, ' ', true, Json::error_handler_t::replace); };
  return dump(Json(std::string(name))) + "," + dump(payload);
}

// Hands the events to window.__korvelEvent in order, each on its own: a
// handler that throws does not keep the later events from the page. The
// handler is looked up for each event, as a handler may install another.
std::string batch_script(const std::vector<const std::string*>& calls) {
  std::string script = "(function(){var q=[";
  for (size_t i = 0; i < calls.size(); ++i) {
    if (i > 0) script += ',';
    script += '[';
    script += *calls[i];
    script += ']';
  }
  script +=
      "];for(var i=0;i<q.length;i++){var f=window.__korvelEvent;if(!f)continue;"
      "try{f(q[i][0],q[i][1]);}catch(e){console.error(e);}}})();";
  return script;
}

}  // namespace

ShellApp::ShellApp(GtkApplication* gtk, AppConfig config, CommandTable& commands)
    : gtk_(gtk), config_(std::move(config)), probe_script_(read_probe_script()) {
  bridge_ = std::make_unique<PageBridge>(commands, shell_operations(*this));
  make_context();
}

void ShellApp::make_context() {
  // One data store under the data directory: the pages of every window share
  // their storage, and it survives a restart.
  const auto dir = data_dir() / "webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (dir / "data").c_str(), "base-cache-directory", (dir / "cache").c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context_, kPageScheme, serve_page_file, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

Result<GtkWindow*> ShellApp::create_window(const WindowSpec& spec) {
  if (pages_.contains(spec.label)) return fail("A window called " + spec.label + " exists already");
  if (find_asset("/" + spec.page) == nullptr) return fail(spec.page + " is not a built-in page");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* sender = new Sender{this, spec.label, nullptr};  // lives as long as the window: to the end
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "korvel", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::korvel", G_CALLBACK(on_page_message), sender);
  if (!probe_script_.empty()) {
    webkit_user_content_manager_register_script_message_handler(content, "korvelProbe");
    g_signal_connect(content, "script-message-received::korvelProbe", G_CALLBACK(on_probe_message), sender);
    WebKitUserScript* script = webkit_user_script_new(probe_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  // The quick-ask page speaks answers to a question asked with a global
  // shortcut: there is no click in the page to unlock its audio, so our own
  // pages may play without one.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                            content, "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(content);
  webkit_settings_set_media_playback_requires_user_gesture(webkit_web_view_get_settings(view), FALSE);
  sender->view = view;
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  if (spec.width > 0 && spec.height > 0) gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = spec.min_width;
    hints.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(GTK_WINDOW(window), spec.decorations);
  gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable);
  if (spec.transparent) make_see_through(window, view);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(hide_on_close), nullptr);
  gtk_application_add_window(gtk_, GTK_WINDOW(window));
  webkit_web_view_load_uri(view, page_uri(spec.page).c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (spec.visible) gtk_widget_show(window);
  pages_[spec.label] = Page{GTK_WINDOW(window), view};
  return GTK_WINDOW(window);
}

GtkWindow* ShellApp::window(std::string_view label) const {
  auto it = pages_.find(label);
  return it == pages_.end() ? nullptr : it->second.window;
}

WebKitWebView* ShellApp::web_view(std::string_view label) const {
  auto it = pages_.find(label);
  return it == pages_.end() ? nullptr : it->second.view;
}

std::string ShellApp::label_of(WebKitWebView* view) const {
  for (const auto& [label, page] : pages_) {
    if (page.view == view) return label;
  }
  return {};
}

void ShellApp::show_and_focus(std::string_view label) {
  if (GtkWindow* w = window(label)) {
    gtk_widget_show(GTK_WIDGET(w));
    gtk_window_present(w);
  }
}

void ShellApp::hide(std::string_view label) {
  if (GtkWindow* w = window(label)) gtk_widget_hide(GTK_WIDGET(w));
}

void ShellApp::emit(std::string_view name, const Json& payload) { emit_to("", name, payload); }

void ShellApp::emit_to(std::string_view label, std::string_view name, const Json& payload) {
  Pending event{std::string(label), event_call(name, payload)};
  bool post = false;
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard<std::mutex> l(events_mu_);
    events_.push_back(std::move(event));
    post = !delivery_queued_;
    delivery_queued_ = true;
    const auto since = std::chrono::steady_clock::now() - last_delivery_;
    if (since < kEventInterval) wait = std::chrono::ceil<std::chrono::milliseconds>(kEventInterval - since);
  }
  // One delivery drains everything queued before it runs. A stream of events
  // (a call's texts come by the thousand after a gap) reaches the pages at
  // most once per kEventInterval: each delivery makes every page run a script
  // and draw again, which the main thread then paints.
  if (post) post_to_main_after(wait, [self = shared_from_this()] { self->deliver_events(); });
}

void ShellApp::deliver_events() {
  std::deque<Pending> batch;
  {
    std::lock_guard<std::mutex> l(events_mu_);
    batch.swap(events_);
    delivery_queued_ = false;
    last_delivery_ = std::chrono::steady_clock::now();
  }
  // One script per page for the whole batch: a burst of events costs each
  // page one evaluation, not one per event.
  for (const auto& [label, page] : pages_) {
    std::vector<const std::string*> calls;
    for (const auto& event : batch) {
      if (event.label.empty() || event.label == label) calls.push_back(&event.call);
    }
    if (calls.empty()) continue;
    const std::string script = batch_script(calls);
    // a page that is not loaded yet misses the events, as a page that does not listen
    webkit_web_view_evaluate_javascript(page.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

void ShellApp::quit() {
  post_to_main([gtk = gtk_] { g_application_quit(G_APPLICATION(gtk)); });
}

}  // namespace korvel
