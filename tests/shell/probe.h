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

}  // namespace korvel::testing
