// The page probe: a script the application injects into every page when the
// test sets KORVEL_PAGE_PROBE (off otherwise). It reports through the
// "korvelProbe" handler, which the application prints as "probe <window>
// <json>": {loaded} once per page, {event, payload} for every application
// event, and whatever the test's own body posts.
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace korvel::testing {

// The probe with `body` run in every page after it loaded. In the body,
// `page` is the page's file name ("index.html"), `post(object)` reports and
// `send(message)` posts a bridge message and answers the reply's promise.
inline std::string probe_script(const std::string& body) {
  return R"JS((() => {
  const page = location.pathname.replace(/^\//, "");
  const post = (o) => window.webkit.messageHandlers.korvelProbe.postMessage(Object.assign({ page }, o));
  const send = (m) => window.webkit.messageHandlers.korvel.postMessage(m);
  let inner = window.__korvelEvent;
  Object.defineProperty(window, "__korvelEvent", {
    configurable: true,
    get() { return (name, payload) => { post({ event: name, payload }); if (inner) inner(name, payload); }; },
    set(fn) { inner = fn; },
  });
  post({ loaded: true });
)JS" + body +
         "\n})();\n";
}

// Drives the panel with its own buttons, for a script run in every page (the
// probe's body, or a script of its own that defines `page` and `post`): on any
// other page it returns; onboarding counts as done (as after a first run; the
// page loads again once); `until(what, found)` waits until `found()` gives
// something, or fails after 240 s saying what the page shows; `button(name)`
// is the enabled button with that text.
inline constexpr const char* kPanelDriver = R"JS(
  if (page !== "index.html") return;
  if (localStorage.getItem("korvel.onboarded") !== "1") {
    localStorage.setItem("korvel.onboarded", "1");
    location.reload();
    return;
  }
  const until = (what, found) => new Promise((resolve, reject) => {
    const since = Date.now();
    const look = () => {
      let value;
      try { value = found(); } catch (e) { value = undefined; }
      if (value) resolve(value);
      else if (Date.now() - since > 240000) reject(new Error("no " + what + "; the page shows: " + document.body.innerText));
      else setTimeout(look, 50);
    };
    look();
  });
  const button = (name) => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === name && !b.disabled);
)JS";

// Inside an async function after kPanelDriver: starts a microphone-only call
// from the panel's start button; posts {failed} and returns when the set-up
// shows an error, else posts {live}.
inline constexpr const char* kStartMicrophoneOnlyCall = R"JS(
    (await until("start button", () => document.querySelector("button.start"))).click();
    await until("call set-up", () => [...document.querySelectorAll("h1")].some((h) => h.textContent.includes("New call")));
    (await until("microphone only", () => document.querySelectorAll("button.choice")[1])).click();
    (await until("start call", () => button("Start call"))).click();
    const stop = await until("live call or set-up error", () =>
      button("Stop") || (document.querySelector(".alert") && { error: document.querySelector(".alert").innerText }));
    if (stop.error) return post({ failed: stop.error });
    post({ live: true });
)JS";

}  // namespace korvel::testing
