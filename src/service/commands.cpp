/*
 * Builds the command table for sign-in, the account and problem reports, and holds the bodies
 * behind it. A body takes CommandArgs and answers a Json value or an error sentence; those that
 * talk to the service go through service_post, http_send, browser_sign_in or the shared
 * token_keeper(). Both ways of signing in end in account_answer, so the caller gets the same
 * account keys from either. The crash report setting is a marker file in data_dir():
 * set_crash_reports creates it to turn reports off and removes it to turn them on.
 */
#include "service/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "base/data_dir.h"
#include "platform/opener.h"
#include "service/browser_sign_in.h"
#include "service/report_queue.h"
#include "service/requests.h"
#include "service/tokens.h"

namespace korvel {
namespace {

Result<Json> no_answer() { return Json(nullptr); }

// A failed exchange and a non-success status both become the command's error; on success the
// answer's body is dropped and the command answers null.
Result<Json> post_or_sentence(std::string_view path, const Json& body) {
  auto answer = service_post(path, body);
  if (!answer) return std::unexpected(answer.error());
  if (!is_success(answer->status)) return fail(service_error_text(*answer));
  return no_answer();
}

Result<Json> account_answer(const Result<Account>& account) {
  if (!account) return std::unexpected(account.error());
  // the compact text of serialize_account, as a JSON value with the same keys in the same order
  return parse_json(serialize_account(*account));
}

Result<Json> auth_email_verify(const CommandArgs& args) {
  std::string code = args.text("code");
  // Only the ends are trimmed: " 12 34\n" becomes "12 34", the inner space stays. A code of
  // nothing but blanks has no first character and becomes empty; without that check substr would
  // be called with npos and throw std::out_of_range.
  const auto first = code.find_first_not_of(" \t\r\n\v\f");
  const auto last = code.find_last_not_of(" \t\r\n\v\f");
  code = first == std::string::npos ? std::string() : code.substr(first, last - first + 1);
  Json body = Json::object();
  body["email"] = args.text("email");
  body["code"] = code;
  body["device"] = computer_name();
  auto answer = service_post("/auth/email/verify", body);
  if (!answer) return std::unexpected(answer.error());
  if (!is_success(answer->status)) return fail(service_error_text(*answer));
  auto tokens = parse_tokens(*answer);
  if (!tokens) return std::unexpected(tokens.error());
  return account_answer(token_keeper().store_tokens(std::move(*tokens), StoreFor::kSignIn));
}

// A browser that cannot be opened (no browser set up) ends the sign-in at
// once instead of leaving it waiting for a callback that cannot come.
Result<Json> auth_google(const CommandArgs&) {
  // Shared by the two callbacks below: empty until open_link succeeds, then it holds the opening
  // that browser_failed asks. Each lambda keeps its own shared_ptr, so the optional lives as long
  // as either callback does.
  auto opening = std::make_shared<std::optional<LinkOpening>>();
  BrowserSignInOptions options;
  options.open_link = [opening](const std::string& url) -> Status {
    auto opened = open_link(url);
    if (!opened) return std::unexpected(opened.error());
    *opening = std::move(*opened);
    return {};
  };
  // The first test is on the optional: before the link is opened there is nothing to ask, and that
  // counts as not failed.
  options.browser_failed = [opening] { return *opening && (*opening)->failed(); };
  return account_answer(browser_sign_in(token_keeper(), options));
}

Result<Json> account(const CommandArgs&) {
  auto request = token_keeper().authorized_request("GET", "/me");
  if (!request) return std::unexpected(request.error());
  auto answer = http_send(*request);
  // The client's own error text is for diagnostics, so the user gets a fixed sentence instead.
  if (!answer) return fail(std::string(kCantReach));
  if (!is_success(answer->status)) return fail(service_error_text(*answer));
  auto value = parse_json(answer->body);
  if (!value) return fail("error decoding response body: expected JSON");  // the parser's detail would quote the body
  return value;
}

Result<Json> auth_status(const CommandArgs&) {
  const SignInStatus status = read_account(data_dir());
  Json j = Json::object();
  j["signedIn"] = status.signed_in;
  j["email"] = status.email ? Json(*status.email) : Json(nullptr);
  return j;
}

Result<Json> set_crash_reports(const CommandArgs& args) {
  const auto marker = data_dir() / "crash-reports-off";
  if (args.flag("on")) {
    ::unlink(marker.c_str());  // already absent is the usual case: reports are on either way
    return Json(true);
  }
  // Marker first, deletion second: if the marker cannot be opened, the command fails with the
  // system's reason and the waiting reports are left alone. A marker that already exists is fine,
  // so turning reports off twice succeeds.
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(std::strerror(errno));
  ::close(fd);
  std::error_code ignored;  // what cannot be deleted is never sent: the marker stops every pass
  std::filesystem::remove_all(reports_folder(), ignored);
  return Json(false);
}

RecentErrors& recent_errors() {
  static RecentErrors* recent = new RecentErrors();  // never destroyed: commands may run while the process exits
  return *recent;
}

Result<Json> report_error(const CommandArgs& args) {
  // The setting is asked before accept, so an error that arrives while reports are off is not
  // offered to recent_errors.
  if (!crash_reports_on()) return no_answer();
  const std::string text = page_error_text(args.text("message"), args.optional_text("stack"));
  if (!recent_errors().accept(text, std::chrono::steady_clock::now())) return no_answer();
  // a report that cannot be written is lost quietly: the page has nothing to do about it
  auto stored = write_report(reports_folder(), build_report("error", text, std::nullopt));
  // Two tests: stored says that write_report did not fail, *stored is what it answered; an upload
  // is requested only when both hold.
  if (stored && *stored) request_report_upload();
  return no_answer();
}

std::vector<Command> service_commands() {
  return {
      {.name = "api_url",
       .body = [](const CommandArgs&) -> Result<Json> { return Json(service_base_url()); },
       .answer = "text"},
      {.name = "auth_status", .body = &auth_status, .answer = "AuthStatus"},
      {.name = "auth_email_start",
       .runs = Runs::kTask,
       .args = {{"email", ArgType::kText}},
       .body = [](const CommandArgs& a) -> Result<Json> {
         Json body = Json::object();
         body["email"] = a.text("email");
         return post_or_sentence("/auth/email/start", body);
       }},
      {.name = "auth_email_verify",
       .runs = Runs::kTask,
       .args = {{"email", ArgType::kText}, {"code", ArgType::kText}},
       .body = &auth_email_verify},
      {.name = "auth_google", .runs = Runs::kTask, .body = &auth_google},
      {.name = "auth_browser_cancel",
       .body = [](const CommandArgs&) -> Result<Json> {
         // This command answers null; the waiting auth_google call itself ends with the
         // kSignInCancelled error.
         cancel_browser_sign_ins();
         return no_answer();
       }},
      {.name = "auth_sign_out",
       .runs = Runs::kTask,
       .body = [](const CommandArgs&) -> Result<Json> {
         token_keeper().sign_out();
         return no_answer();
       }},
      {.name = "account", .runs = Runs::kTask, .body = &account, .answer = "Account"},
      {.name = "api_token",
       .runs = Runs::kTask,
       .body = [](const CommandArgs&) -> Result<Json> {
         // Failure to get a token is answered as empty text, not as an error.
         return Json(token_keeper().fresh_access_token().value_or(""));
       },
       .answer = "text"},
      {.name = "crash_reports_setting",
       .body = [](const CommandArgs&) -> Result<Json> { return Json(crash_reports_on()); },
       .answer = "boolean"},
      {.name = "set_crash_reports", .args = {{"on", ArgType::kFlag}}, .body = &set_crash_reports, .answer = "boolean"},
      {.name = "report_error",
       .args = {{"message", ArgType::kText}, {"stack", ArgType::kOptionalText}},
       .body = &report_error},
      {.name = "reports_start",
       .body = [](const CommandArgs&) -> Result<Json> {
         start_report_sender();
         return no_answer();
       }},
  };
}

}  // namespace

Status register_service_commands(CommandTable& table) { return table.add_all(service_commands()); }

}  // namespace korvel
