// Browser sign-in: a fake browser (curl following redirects, started as
// xdg-open) goes from the fake service's start page to our loopback
// listener and on to the result page; local clients that misbehave.
#include "service/browser_sign_in.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "service/fake_service.h"
#include "app/desktop_part/commands.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::Recorded;
using testing::ScopedEnv;
using testing::Scripted;
using testing::tokens_body;

// The start page sends the browser back to the loopback port with a code
// and the state it was given (or what `callback` makes of them).
void serve_start_page(FakeService& fake, std::function<std::string(const Recorded&)> callback_query) {
  // The handler keeps its own copy of callback_query, because it runs on later requests, after
  // this function has returned.
  fake.handle("/auth/google/start", [callback_query](const Recorded& r) {
    return Scripted{302, "", {{"location", "http://127.0.0.1:" + r.query("port") + "/callback?" + callback_query(r)}}};
  });
  // The listener redirects the browser here at the end, so a recorded request to this page shows
  // which result the browser was given.
  fake.answer("/signed-in", Scripted{200, "done"});
}

// Runs the whole flow through the `auth_google` command. Members are built in declaration order,
// so fake_ and the directories must stay above the environment entries that read their url and
// paths.
class BrowserSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // -L makes curl follow the redirects as a browser would, from the start page to the loopback
    // port and on to the result page.
    testing::write_file(bin_ / "xdg-open", "#!/bin/sh\nexec curl -s -L -o /dev/null \"$1\"\n");
    std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
    // The sign-out clears any account before the test. It runs against another address, so
    // whatever it sends stays out of fake_'s recorded requests.
    ScopedEnv offline("KORVEL_API_URL", "http://127.0.0.1:9");
    ASSERT_TRUE(command_table().call("auth_sign_out").get());
  }
  // Blocks until the sign-in has ended; tests that must act in the middle run it through
  // std::async.
  std::string sign_in() {
    auto r = command_table().call("auth_google").get();
    return r ? dump_json(*r) : "error: " + r.error().message;
  }

  FakeService fake_;
  testing::TempDir data_, bin_;
  ScopedEnv data_env_{"KORVEL_DATA", data_.path().c_str()};
  ScopedEnv api_{"KORVEL_API_URL", fake_.url().c_str()};
  // bin_ comes first so that its xdg-open is found before a real one; the old PATH stays behind it
  // because the script needs curl.
  ScopedEnv path_{"PATH", (bin_.path().string() + ":" + std::getenv("PATH")).c_str()};
};

TEST_F(BrowserSignInTest, TheCodeIsExchangedWithTheVerifierOfTheChallenge) {
  serve_start_page(fake_, [](const Recorded& r) { return "code=c%2F1&state=" + r.query("state"); });
  fake_.answer("/auth/google/exchange", Scripted{200, tokens_body("a1", "r1", 3600)});
  EXPECT_EQ(sign_in(), R"({"email":"ada@example.com","userId":"u1"})");

  const auto start = fake_.requests_to("/auth/google/start").at(0);
  const std::string challenge = start.query("challenge");
  // A SHA-256 digest has 32 bytes, which is 43 base64url characters without padding. The next
  // check rules out '+', '/' and '='.
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(challenge.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(start.query("state").size(), 32u);
  const auto exchange = fake_.requests_to("/auth/google/exchange").at(0).json();
  EXPECT_EQ(exchange["code"], "c%2F1");  // taken as received
  // RFC 7636 allows verifiers of 43 to 128 characters.
  EXPECT_EQ(exchange["verifier"].get<std::string>().size(), 64u);
  // The start request carried only the challenge; hashing the verifier sent with the exchange must
  // give that same value.
  EXPECT_EQ(pkce_challenge(exchange["verifier"].get<std::string>()), challenge);
  EXPECT_FALSE(exchange["device"].get<std::string>().empty());
  // curl is a separate process and may reach the result page after sign_in() has returned, so wait
  // before reading the request.
  ASSERT_TRUE(fake_.wait_for("/signed-in", 1));
  EXPECT_EQ(fake_.requests_to("/signed-in").at(0).query("result"), "ok");
  // The exact text also shows that no token is written to this file.
  EXPECT_EQ(testing::read_file(data_ / "account.json"), R"({"email":"ada@example.com","userId":"u1"})");
}

TEST_F(BrowserSignInTest, EveryOutcomeAnswersTheBrowser) {
  struct Case {
    std::string name;
    std::function<std::string(const Recorded&)> query;
    std::optional<Scripted> exchange;  // none: the service cannot be reached for the exchange
    std::string answer;
    std::string result;
  } cases[] = {
      {"no code", [](const Recorded& r) { return "error=cancelled&state=" + r.query("state"); }, Scripted{},
       "error: Google sign-in didn't finish.", "failed"},
      {"refused", [](const Recorded& r) { return "code=c&state=" + r.query("state"); },
       Scripted{400, R"({"message":"That sign-in was refused."})"}, "error: That sign-in was refused.", "failed"},
  };
  for (const auto& c : cases) {
    // A new service for each case, so the count of 1 and at(0) can't pick up a request from the
    // case before.
    FakeService fake;
    ScopedEnv api("KORVEL_API_URL", fake.url().c_str());
    serve_start_page(fake, c.query);
    if (c.exchange) fake.answer("/auth/google/exchange", *c.exchange);
    EXPECT_EQ(sign_in(), c.answer) << c.name;
    ASSERT_TRUE(fake.wait_for("/signed-in", 1)) << c.name;
    EXPECT_EQ(fake.requests_to("/signed-in").at(0).query("result"), c.result) << c.name;
  }
  // A sign-in that fails must leave no account behind.
  EXPECT_FALSE(std::filesystem::exists(data_ / "account.json"));
}

// ---- the listener itself, with a client of our own in place of a browser ----

int connect_to(const std::string& port) {
  // The caller owns the returned descriptor. A failed connect is recorded with ADD_FAILURE, since
  // the ASSERT macros need a function that returns void.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect";
  return fd;
}

// Borrows the parser for request lines by wrapping the URL in one. Values stay percent-encoded,
// and a missing parameter gives "".
std::string param(const std::string& url, const std::string& name) {
  return SignInCallback("GET " + url + " HTTP/1.1").param(name).value_or("");
}

// Reads until the peer closes or an error occurs, so it returns only because the listener closes
// each connection after its answer.
std::string read_all(int fd) {
  std::string out;
  char buffer[512];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  return out;
}

// Calls browser_sign_in directly, with open_link standing in for the browser. keeper_ refers to
// secrets_ and data_, so both must be declared before it.
struct Listener : ::testing::Test {
  FakeService fake_;
  ScopedEnv api_{"KORVEL_API_URL", fake_.url().c_str()};
  testing::TempDir data_;
  MemorySecretStore secrets_;
  TokenKeeper keeper_{secrets_, {.data_dir = [this] { return data_.path(); }}};
  std::vector<std::thread> clients_;
  ~Listener() override {
    // Destroying a joinable thread ends the process. A test that has joined its clients must also
    // clear the list, or they would be joined twice here.
    for (auto& t : clients_) t.join();
  }
};

// Sends one request line to the listener and answers what came back.
std::string ask(const std::string& port, const std::string& line) {
  const int fd = connect_to(port);
  ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string answer = read_all(fd);
  ::close(fd);
  return answer;
}

// Only the request with this sign-in's state is its callback: a browser
// back from another sign-in is told "mismatch", anything else (a favicon, a
// page guessing the port) is not found, and the sign-in waits on.
TEST_F(BrowserSignInTest, RequestsWithoutTheStateAreAnsweredAndTheWaitGoesOn) {
  // The wrong state comes first and the right one second; as the first counts, the browser is told
  // "mismatch".
  serve_start_page(fake_, [](const Recorded& r) { return "state=x&code=c&state=" + r.query("state"); });
  fake_.answer("/auth/google/exchange", Scripted{200, tokens_body("a1", "r1", 3600)});
  // On a thread of its own, because the sign-in goes on waiting while the test plays the other
  // clients. The future's destructor waits for it too, so the thread can't outlive the fixture.
  auto pending = std::async(std::launch::async, [this] { return sign_in(); });
  ASSERT_TRUE(fake_.wait_for("/signed-in", 1));
  EXPECT_EQ(fake_.requests_to("/signed-in").at(0).query("result"), "mismatch");
  const Recorded start = fake_.requests_to("/auth/google/start").at(0);
  const std::string port = start.query("port");
  EXPECT_EQ(ask(port, "GET /favicon.ico HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
  // 22 characters are exactly the status line.
  EXPECT_EQ(ask(port, "GET /?code=guess HTTP/1.1\r\n\r\n").substr(0, 22), "HTTP/1.1 404 Not Found");
  // A request without the right state must not lead to an exchange, even when it carries a code.
  EXPECT_TRUE(fake_.requests_to("/auth/google/exchange").empty());
  EXPECT_EQ(ask(port, "GET /callback?code=c2&state=" + start.query("state") + " HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 302 Found\r\nlocation: " + fake_.url() +
                "/signed-in?result=ok\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(pending.get(), R"({"email":"ada@example.com","userId":"u1"})");
  EXPECT_EQ(fake_.requests_to("/auth/google/exchange").at(0).json()["code"], "c2");
}

TEST_F(BrowserSignInTest, ABrowserThatCannotBeOpenedEndsTheSignInAtOnce) {
  // The non-zero exit status marks the failure. The answer is the constant text and not what the
  // script prints.
  testing::write_file(bin_ / "xdg-open", "#!/bin/sh\necho 'xdg-open: no method available for opening' >&2\nexit 3\n");
  auto pending = std::async(std::launch::async, [this] { return sign_in(); });
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready) << "the sign-in waits for a browser that never opened";
  EXPECT_EQ(pending.get(), "error: " + std::string(kSignInNoBrowser));
}

TEST_F(BrowserSignInTest, ACancelEndsAWaitingSignIn) {
  // A plain 200 without a redirect lets curl finish normally, so the opener succeeds and the
  // sign-in is left waiting for a callback.
  fake_.answer("/auth/google/start", Scripted{200, "Choose an account"});  // the browser never comes back
  auto pending = std::async(std::launch::async, [this] { return sign_in(); });
  // The request shows that the sign-in is under way; a cancel sent earlier might find nothing to
  // cancel.
  ASSERT_TRUE(fake_.wait_for("/auth/google/start", 1));
  auto cancelled = command_table().call("auth_browser_cancel").get();
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  // The cancel itself answers null; the error goes to the call that was waiting.
  EXPECT_EQ(dump_json(*cancelled), "null");
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(pending.get(), "error: Google sign-in was cancelled.");
}

TEST_F(Listener, ClientsThatCloseSilentlyOrSendTooMuchDoNotEndTheWait) {
  fake_.answer("/auth/google/exchange", Scripted{200, tokens_body("a1", "r1", 3600)});
  std::string browser_saw;
  BrowserSignInOptions options;
  options.wait = 20s;
  options.max_request_line = 1024;
  options.open_link = [&](const std::string& url) -> Status {
    const std::string port = param(url, "port"), state = param(url, "state");
    // A thread lets open_link return while the clients still talk. port and state are copied
    // because they end with open_link; browser_saw is shared and may be read only after the join.
    clients_.emplace_back([=, &browser_saw] {
      ::close(connect_to(port));      // closes without a request line
      // Stays open until the browser has its answer, so one idle connection must not hold up the
      // others.
      int silent = connect_to(port);  // connects and says nothing
      int flood = connect_to(port);   // a line longer than the limit
      const std::string junk(4096, 'x');
      ::send(flood, junk.data(), junk.size(), MSG_NOSIGNAL);
      // Connects last, behind the three bad clients, and must still be served.
      int browser = connect_to(port);
      const std::string line = "GET /callback?code=c1&state=" + state + " HTTP/1.1\r\n\r\n";
      ::send(browser, line.data(), line.size(), MSG_NOSIGNAL);
      browser_saw = read_all(browser);
      for (int fd : {silent, flood, browser}) ::close(fd);
    });
    return {};
  };
  auto account = browser_sign_in(keeper_, options);
  ASSERT_TRUE(account) << account.error().message;
  // Joined before browser_saw is read, then cleared so that the destructor doesn't join again.
  for (auto& t : clients_) t.join();
  clients_.clear();
  EXPECT_EQ(browser_saw, "HTTP/1.1 302 Found\r\nlocation: " + fake_.url() +
                             "/signed-in?result=ok\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
}

TEST_F(Listener, TheWaitEndsAtTheDeadlineEvenWithASilentClient) {
  // The second round holds an idle connection open past the deadline, which must not extend the
  // wait.
  for (bool with_silent_client : {false, true}) {
    std::string port;
    BrowserSignInOptions options;
    options.wait = 400ms;
    int silent = -1;
    options.open_link = [&](const std::string& url) -> Status {
      port = param(url, "port");
      if (with_silent_client) silent = connect_to(port);
      return {};
    };
    auto account = browser_sign_in(keeper_, options);
    ASSERT_FALSE(account);
    EXPECT_EQ(account.error().message, kSignInTimedOut);
    if (silent >= 0) ::close(silent);
    // the port is closed again
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Connects by hand because connect_to would record the expected refusal as a test failure.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
}

TEST_F(Listener, AnUnreachableExchangeStillAnswersTheBrowser) {
  // Takes the place of the fixture's address for this test, so the exchange gets no answer while
  // the local listener still works.
  ScopedEnv offline("KORVEL_API_URL", "http://127.0.0.1:9");
  std::string browser_saw;
  BrowserSignInOptions options;
  options.open_link = [&](const std::string& url) -> Status {
    const std::string port = param(url, "port"), state = param(url, "state");
    clients_.emplace_back([=, &browser_saw] {
      int browser = connect_to(port);
      // The path is /cb here and /callback elsewhere, and state comes before code: the request is
      // known by its state, not by its path or order.
      const std::string line = "GET /cb?state=" + state + "&code=c HTTP/1.1\r\n\r\n";
      ::send(browser, line.data(), line.size(), MSG_NOSIGNAL);
      browser_saw = read_all(browser);
      ::close(browser);
    });
    return {};
  };
  auto account = browser_sign_in(keeper_, options);
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().message, kCantReachCheck);
  for (auto& t : clients_) t.join();
  clients_.clear();
  // The line end right after "failed" shows that nothing follows the result in the location.
  EXPECT_NE(browser_saw.find("/signed-in?result=failed\r\n"), std::string::npos) << browser_saw;
}

TEST_F(Listener, AnOpenerThatFailsEndsTheSignIn) {
  BrowserSignInOptions options;
  // An opener's own error reaches the caller word for word.
  options.open_link = [](const std::string&) -> Status { return fail("xdg-open: not found"); };
  auto account = browser_sign_in(keeper_, options);
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().message, "xdg-open: not found");
}

// A name must match whole, so `statex` is not `state`, and a name without '=' counts as absent
// while `state=` is present and empty. Only the first '?' starts the query, so the second one
// stays in the value "1?state=2". Lines without a target give nothing, and the line end is
// optional.
TEST(SignInCallback, ReadsParametersVerbatimAndTheFirstOneCounts) {
  struct Case {
    std::string line, name;
    std::optional<std::string> value;
  } cases[] = {
      {"GET /cb?code=a%20b+c&state=s HTTP/1.1\r\n", "code", "a%20b+c"},
      {"GET /cb?state=1&state=2 HTTP/1.1", "state", "1"},
      {"GET /cb?state=&code=x HTTP/1.1", "state", ""},
      {"GET /cb?statex=1&state HTTP/1.1", "state", std::nullopt},
      {"GET /cb?a=1?state=2 HTTP/1.1", "a", "1?state=2"},
      {"GET /cb HTTP/1.1", "state", std::nullopt},
      {"", "state", std::nullopt},
      {"GET", "state", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SignInCallback(c.line).param(c.name), c.value) << c.line;
}

TEST(Pkce, ChallengeIsTheBase64UrlOfTheVerifiersDigest) {
  // RFC 7636, appendix B
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // A UUID without dashes has 32 hex digits, and the one at index 12 is its version, 4 for random
  // ones.
  auto a = random_uuid_hex(), b = random_uuid_hex();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ((*a)[12], '4');
}

}  // namespace
}  // namespace korvel
