// The token keeper against a fake service and an in-memory secret store:
// expiry, one refresh for many callers, who signs the user out and who not.
#include "service/tokens.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "service/fake_service.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::ScopedEnv;
using testing::Scripted;
using testing::tokens_body;

// A fake service, a data folder, an in-memory secret store, a settable
// clock and a keeper over them.
struct World {
  // The lambdas hold `this` and read data_ and now_ on each call, so the keeper follows later
  // changes to the clock. A World must therefore stay where it was built for as long as its keeper
  // lives.
  TokenKeeper::Options options() {
    return {.data_dir = [this] { return data_.path(); },
            .timeout = 2000ms,
            .clock = [this] { return std::chrono::steady_clock::time_point(now_.load()); }};
  }
  // Puts both halves of a sign-in in place behind the keeper's back. The keeper holds no access
  // token from this, so the next call for one has to go through the stored refresh token.
  void signed_in(const std::string& refresh) {
    secrets_.set(refresh);
    testing::write_file(data_ / "account.json", R"({"email":"ada@example.com","userId":"u1"})");
  }
  bool account_exists() { return std::filesystem::exists(data_ / "account.json"); }
  // The launch log's "sign-in:" lines, without their time stamps.
  std::string sign_in_log() {
    std::string out;
    std::istringstream lines(testing::read_file(data_ / "launch.log"));
    for (std::string line; std::getline(lines, line);) {
      // Cutting from the marker onward drops the time stamp, which makes whole lines comparable.
      // Lines without the marker are skipped, so other launch messages cannot break an
      // expectation.
      if (auto at = line.find("sign-in: "); at != std::string::npos) out += line.substr(at) + "\n";
    }
    return out;
  }
  void advance(std::chrono::seconds by) {
    // The load and the store are two separate steps, so only one thread may move the clock at a
    // time. Other threads may read it meanwhile.
    now_.store(now_.load() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(by));
  }

  // Member order matters from here on. api_ needs the address of a fake that is already running,
  // and keeper_ comes last because it uses secrets_, data_ and now_. Destruction runs in reverse,
  // so the keeper goes before anything it refers to.
  FakeService fake_;
  ScopedEnv api_{"KORVEL_API_URL", fake_.url().c_str()};
  testing::TempDir data_;
  MemorySecretStore secrets_;
  // Time moves only through advance(), so the expiry checks are exact to the second and need no
  // sleeping.
  std::atomic<std::chrono::steady_clock::duration> now_{std::chrono::hours(1000)};
  TokenKeeper keeper_{secrets_, options()};
};

// Inheriting World lets the tests name its members directly, while the table test further down
// builds a World of its own for each case.
class TokenKeeperTest : public ::testing::Test, public World {};

TEST_F(TokenKeeperTest, AccessTokenIsHandedOutUntilSixtySecondsBeforeItExpires) {
  signed_in("r1");
  // One answer is scripted but two refreshes are expected, so the test relies on the fake
  // repeating its last answer.
  fake_.answer("/auth/refresh", Scripted{200, tokens_body("a1", "r2", 3600)});
  EXPECT_EQ(keeper_.fresh_access_token(), "a1");
  EXPECT_EQ(fake_.requests_to("/auth/refresh")[0].body, R"({"refreshToken":"r1"})");
  EXPECT_EQ(secrets_.get(), "r2");  // rotated
  // With a lifetime of 3600 s and a margin of 60 s the token is good for 3540 s. At 3539 s it
  // still comes from the cache; the next second reaches the limit and causes the second refresh.
  advance(3539s);
  EXPECT_EQ(keeper_.fresh_access_token(), "a1");
  EXPECT_EQ(fake_.requests_to("/auth/refresh").size(), 1u);
  advance(1s);
  EXPECT_EQ(keeper_.fresh_access_token(), "a1");
  ASSERT_EQ(fake_.requests_to("/auth/refresh").size(), 2u);
  // The token value is the same after both refreshes, so the request is what shows that the
  // rotated r2 was sent and not the spent r1.
  EXPECT_EQ(fake_.requests_to("/auth/refresh")[1].body, R"({"refreshToken":"r2"})");
}

TEST_F(TokenKeeperTest, ShortOrHugeLifetimesAreHandledSoundly) {
  signed_in("r1");
  // The fake gives its answers in the order they are added: the first call gets lifetime 0, the
  // second 60, the third the huge one. All carry the access token "a", so only the request count
  // at the end tells a cached token from a refreshed one.
  for (long long expires : {0LL, 60LL}) {
    fake_.answer("/auth/refresh", Scripted{200, tokens_body("a", "r1", expires)});
  }
  // This lifetime is 2^64 - 1, more than the loop's long long can hold, so the body is written out
  // by hand. Added to the clock without a cap it would overflow and could look long expired.
  fake_.answer("/auth/refresh",
               Scripted{200,
                        "{\"accessToken\":\"a\",\"refreshToken\":\"r1\",\"expiresIn\":18446744073709551615,"
                        "\"user\":{\"id\":\"u1\",\"email\":\"ada@example.com\"}}"});
  EXPECT_EQ(keeper_.fresh_access_token(), "a");
  EXPECT_EQ(keeper_.fresh_access_token(), "a");  // expiresIn 0: never from the cache
  EXPECT_EQ(keeper_.fresh_access_token(), "a");  // 60: neither
  EXPECT_EQ(keeper_.fresh_access_token(), "a");  // the largest lifetime: cached, capped
  // A year later the third answer must still be served from the cache, which keeps the total at
  // three requests for five calls.
  advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(keeper_.fresh_access_token(), "a");
  EXPECT_EQ(fake_.requests_to("/auth/refresh").size(), 3u);
}

TEST_F(TokenKeeperTest, CallersWaitingOnOneExpiryShareOneRefresh) {
  signed_in("r1");
  // The 300 ms delay holds the first refresh open while the other threads arrive. A thread that
  // starts later still finds the token cached, so the count is one whatever the scheduling.
  fake_.answer("/auth/refresh", Scripted{200, tokens_body("shared", "r2", 3600), {}, 300ms});
  std::vector<std::thread> callers;
  std::vector<std::optional<std::string>> got(4);
  // The index is captured by value because the loop goes on changing it. Each thread writes only
  // its own slot of a vector that no longer grows, so no lock is needed, and the joins come before
  // the slots are read.
  for (size_t i = 0; i < got.size(); ++i) callers.emplace_back([&, i] { got[i] = keeper_.fresh_access_token(); });
  for (auto& t : callers) t.join();
  for (const auto& token : got) EXPECT_EQ(token, "shared");
  EXPECT_EQ(fake_.requests_to("/auth/refresh").size(), 1u);
}

TEST(TokenKeeper, OnlyARejectedRefreshTokenOrAnEmptyStoreSignsOut) {
  // `signed_out` decides two checks, the account file and the stored secret, which must go or stay
  // together. `requests` counts only what reached the fake, so an attempt made offline counts as
  // 0.
  struct Case {
    std::string name;
    std::function<void(World&)> arrange;
    bool signed_out;
    size_t requests;
    std::string log;  // the launch log's "sign-in:" lines
  } cases[] = {
      {"401",
       [](World& w) {
         w.fake_.answer("/auth/refresh", Scripted{401, "{}"});
       },
       true, 1, "sign-in: the service refused the refresh token (401); signed out until the user signs in again\n"},
      {"500",
       [](World& w) {
         w.fake_.answer("/auth/refresh", Scripted{500, "{}"});
       },
       false, 1, ""},
      {"offline", [](World&) { ::setenv("KORVEL_API_URL", "http://127.0.0.1:9", 1); }, false, 0, ""},
      {"body without user",
       [](World& w) {
         w.fake_.answer("/auth/refresh", Scripted{200, R"({"accessToken":"a","refreshToken":"b","expiresIn":5})"});
       },
       false, 1, ""},
      {"negative lifetime",
       [](World& w) {
         w.fake_.answer("/auth/refresh", Scripted{200, tokens_body("a", "b", -5)});
       },
       false, 1, ""},
      {"nothing stored", [](World& w) { w.secrets_.set(std::nullopt); }, true, 0, ""},
      // the store could not be asked (locked, no bus): not the same as "nothing stored"
      {"store error", [](World& w) { w.secrets_.fail_reads("secret service: locked"); }, false, 0,
       "sign-in: the refresh token cannot be read now (secret service: locked); still signed in, the service is asked "
       "again once it can be read\n"},
  };
  for (const auto& c : cases) {
    // A new World gives each case an empty cache and a fake without requests. Its api_ also sets
    // KORVEL_API_URL again, so the address set by the offline case does not reach the next one.
    World w;
    // Points the launch log at the folder that sign_in_log() reads. It is declared after the
    // World, so it ends before that folder does.
    ScopedEnv log_here("KORVEL_DATA", w.data_.path().c_str());
    w.signed_in("r1");
    c.arrange(w);
    // No case yields a token, whether the user is signed out or not; the checks below tell the two
    // outcomes apart.
    EXPECT_EQ(w.keeper_.fresh_access_token(), std::nullopt) << c.name;
    EXPECT_EQ(w.sign_in_log(), c.log) << c.name;
    EXPECT_EQ(w.account_exists(), !c.signed_out) << c.name;
    // get() looks past the failure set by fail_reads(), so the store error case can show that the
    // secret is still there.
    EXPECT_EQ(w.secrets_.get().has_value(), !c.signed_out) << c.name;
    EXPECT_EQ(w.fake_.requests_to("/auth/refresh").size(), c.requests) << c.name;
  }
}

TEST_F(TokenKeeperTest, AStoreErrorIsAskedAgainNextTimeAndToldOnce) {
  ScopedEnv log_here("KORVEL_DATA", data_.path().c_str());
  signed_in("r1");
  secrets_.fail_reads("secret service: locked");
  EXPECT_EQ(keeper_.fresh_access_token(), std::nullopt);
  EXPECT_EQ(keeper_.fresh_access_token(), std::nullopt);
  EXPECT_TRUE(account_exists());
  // An empty message ends the failure, and reads succeed again.
  secrets_.fail_reads("");
  fake_.answer("/auth/refresh", Scripted{200, tokens_body("a1", "r2", 3600)});
  EXPECT_EQ(keeper_.fresh_access_token(), "a1");
  // Two failed reads and one good one: a failure is not remembered in place of asking the store
  // again.
  EXPECT_EQ(secrets_.reads(), 3);
  const std::string once =
      "sign-in: the refresh token cannot be read now (secret service: locked); still signed in, the service is asked "
      "again once it can be read\n";
  EXPECT_EQ(sign_in_log(), once) << "told once while the store stays unreadable";
}

TEST_F(TokenKeeperTest, AfterA401TheNextCallSendsNothing) {
  signed_in("r1");
  fake_.answer("/auth/refresh", Scripted{401, "{}"});
  EXPECT_EQ(keeper_.fresh_access_token(), std::nullopt);
  // The 401 has already emptied the store, so this call ends there, before any request.
  EXPECT_EQ(keeper_.fresh_access_token(), std::nullopt);
  EXPECT_EQ(fake_.requests_to("/auth/refresh").size(), 1u);
}

TEST_F(TokenKeeperTest, StoringWritesTheSecretThenTheAccountFile) {
  Tokens tokens{"a1", "r1", 3600, {"u1", "ada@example.com"}};
  auto account = keeper_.store_tokens(tokens, StoreFor::kSignIn);
  ASSERT_TRUE(account) << account.error().message;
  EXPECT_EQ(serialize_account(*account), R"({"email":"ada@example.com","userId":"u1"})");
  EXPECT_EQ(testing::read_file(data_ / "account.json"), R"({"email":"ada@example.com","userId":"u1"})");
  EXPECT_EQ(secrets_.get(), "r1");
  EXPECT_EQ(keeper_.fresh_access_token(), "a1");
  // The access token came from the cache that store_tokens filled, so no refresh was needed.
  EXPECT_TRUE(fake_.requests().empty());

  secrets_.fail_writes("secret service: refused");
  auto refused = keeper_.store_tokens({"a2", "r2", 3600, {"u2", "bob@example.com"}}, StoreFor::kSignIn);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "secret service: refused");
  EXPECT_EQ(secrets_.get(), "r1");
  // The secret is written first, so a refused write must leave the earlier account whole. Were the
  // file written first, it would name Bob beside Ada's refresh token.
  EXPECT_EQ(read_account(data_.path()).email, "ada@example.com");
}

// Here the second of the two writes fails, after the secret has been stored, so the keeper has to
// take the secret out again.
TEST_F(TokenKeeperTest, AnAccountFileThatCannotBeWrittenFailsTheSignIn) {
  std::filesystem::create_directories(data_ / "account.json");  // something in the way that no write replaces
  auto account = keeper_.store_tokens({"a1", "r1", 3600, {"u1", "ada@example.com"}}, StoreFor::kSignIn);
  ASSERT_FALSE(account);
  EXPECT_NE(account.error().message.find("account.json"), std::string::npos) << account.error().message;
  EXPECT_EQ(secrets_.get(), std::nullopt);  // nothing of the failed sign-in is left to come back later
  EXPECT_FALSE(read_account(data_.path()).signed_in);
}

TEST_F(TokenKeeperTest, SignOutClearsEverythingEvenOffline) {
  signed_in("r1");
  fake_.answer("/auth/refresh", Scripted{200, tokens_body("a1", "r2", 3600)});
  // Fetches an access token first, since the sign-out request below must carry it as its bearer
  // token.
  ASSERT_EQ(keeper_.fresh_access_token(), "a1");
  keeper_.sign_out();
  auto sent = fake_.requests_to("/auth/sign-out");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.at("authorization"), "Bearer a1");
  EXPECT_FALSE(account_exists());
  EXPECT_EQ(secrets_.get(), std::nullopt);
  // The clock has not moved, so a1 would still be within its lifetime; getting nothing shows that
  // the cached token was dropped too.
  EXPECT_EQ(keeper_.fresh_access_token(), std::nullopt);

  signed_in("r3");
  // The keeper already exists at this point. Changing the variable works because the address is
  // looked up when a request is made, not when the keeper is built.
  ScopedEnv offline("KORVEL_API_URL", "http://127.0.0.1:9");
  keeper_.sign_out();
  EXPECT_FALSE(account_exists());
  EXPECT_EQ(secrets_.get(), std::nullopt);
}

TEST_F(TokenKeeperTest, AuthorizedRequestCarriesTheBearerTokenOrSaysSignInFirst) {
  ScopedEnv log_here("KORVEL_DATA", data_.path().c_str());
  auto none = keeper_.authorized_request("GET", "/me");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kSignInFirst);
  EXPECT_TRUE(fake_.requests_to("/me").empty());

  // A locked keyring: still signed in, and the request says why it has no token.
  signed_in("r1");
  secrets_.fail_reads("secret service: the keyring that holds the sign-in is locked");
  auto locked = keeper_.authorized_request("GET", "/me");
  ASSERT_FALSE(locked);
  EXPECT_EQ(
      locked.error().message,
      "Still signed in, but the sign-in cannot be read now (secret service: the keyring that holds the sign-in is "
      "locked). Unlock your login keyring (in Passwords and Keys, or by logging in to the desktop with your "
      "password), then try again.");
  EXPECT_TRUE(account_exists());
  secrets_.fail_reads("");

  fake_.answer("/auth/refresh", Scripted{200, tokens_body("a1", "r2", 3600)});
  auto request = keeper_.authorized_request("GET", "/me");
  ASSERT_TRUE(request);
  // authorized_request only prepares the request, with the service address put before the path;
  // sending it is left to the caller.
  EXPECT_EQ(request->url, fake_.url() + "/me");
  ASSERT_EQ(request->headers.size(), 1u);
  EXPECT_EQ(request->headers[0].value, "Bearer a1");
  EXPECT_TRUE(request->headers[0].sensitive);
}

TEST(TokenAnswers, AreReadStrictly) {
  // Unknown members are accepted, both at the top and inside `user`. A missing or repeated member,
  // or a lifetime that is not a whole number of at least 0, rejects the whole answer.
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {tokens_body("a", "r", 3600), true},
      {R"({"accessToken":"a","refreshToken":"r","expiresIn":1,"user":{"id":"u","email":"e","x":1},"extra":[]})", true},
      {R"({"accessToken":"a","refreshToken":"r","expiresIn":1})", false},
      {R"({"accessToken":"a","refreshToken":"r","expiresIn":"1","user":{"id":"u","email":"e"}})", false},
      {R"({"accessToken":"a","refreshToken":"r","expiresIn":1.5,"user":{"id":"u","email":"e"}})", false},
      {R"({"accessToken":"a","refreshToken":"r","expiresIn":-1,"user":{"id":"u","email":"e"}})", false},
      {R"({"accessToken":"a","accessToken":"b","refreshToken":"r","expiresIn":1,"user":{"id":"u","email":"e"}})",
       false},
      {R"({"accessToken":"a","refreshToken":"r","expiresIn":1,"user":{"id":"u"}})", false},
      {"not json", false},
      {R"({"accessToken":"secret-access","refreshToken":)", false},
  };
  for (const auto& c : cases) {
    auto tokens = parse_tokens(HttpAnswer{200, {}, c.body});
    EXPECT_EQ(tokens.has_value(), c.ok) << c.body;
    if (!tokens) {
      // The truncated body holds a token, and an error that quoted its input would carry that
      // token into messages and logs.
      EXPECT_EQ(tokens.error().message.find("secret-access"), std::string::npos) << tokens.error().message;
    }
  }
}

// Lenient means that member order, white space and unknown members do not matter. Text that cannot
// be used reads as signed out instead of raising an error, and that includes repeated members, a
// wrong type or trailing text.
TEST(AccountFile, IsReadLeniently) {
  struct Case {
    std::string text;
    std::optional<std::string> email;
  } cases[] = {
      {R"({"email":"ada@example.com","userId":"u1"})", "ada@example.com"},
      {" {\"userId\":\"u1\",\"extra\":true,\"email\":\"ada@example.com\"}\n", "ada@example.com"},
      {"", std::nullopt},
      {"{}", std::nullopt},
      {R"({"email":"a","email":"b","userId":"u"})", std::nullopt},
      {R"({"email":"a","userId":5})", std::nullopt},
      {R"({"email":"a","userId":"u"} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::TempDir data;
    testing::write_file(data / "account.json", c.text);
    const auto status = read_account(data.path());
    EXPECT_EQ(status.signed_in, c.email.has_value()) << c.text;
    EXPECT_EQ(status.email, c.email) << c.text;
  }
  // A folder without the file is a different case from the empty text above, but gives the same
  // result.
  testing::TempDir empty;
  EXPECT_FALSE(read_account(empty.path()).signed_in);
}

}  // namespace
}  // namespace korvel
