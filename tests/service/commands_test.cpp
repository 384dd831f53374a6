// The sign-in and account commands through the process command table, with
// a fake service and (no session bus here) the file-backed secret store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "service/fake_service.h"
#include "service/tokens.h"
#include "app/desktop_part/commands.h"
#include "support/command_answer.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

using testing::command_answer;
using testing::FakeService;
using testing::ScopedEnv;
using testing::Scripted;
using testing::tokens_body;

// Declaration order matters here: data_env_ and api_ are built from data_.path() and fake_.url(),
// so the folder and the fake must come first. Members are destroyed in reverse, so both also
// outlive the variables that name them.
class ServiceCommandsTest : public ::testing::Test {
 protected:
  // The sign-out runs against a port that refuses connections, so it must answer null without a
  // service. It also leaves nothing in fake_'s record, which the later count of exactly one
  // /auth/sign-out request relies on.
  void SetUp() override {
    // the process keeps its token caches between tests: start each signed out
    ScopedEnv offline("KORVEL_API_URL", "http://127.0.0.1:9");
    ASSERT_EQ(command_answer("auth_sign_out"), "null");
  }
  FakeService fake_;
  testing::TempDir data_;
  ScopedEnv data_env_{"KORVEL_DATA", data_.path().c_str()};
  ScopedEnv api_{"KORVEL_API_URL", fake_.url().c_str()};
};

TEST_F(ServiceCommandsTest, AddressAndStatusAnswerOnTheCallingPath) {
  EXPECT_EQ(command_answer("api_url"), "\"" + fake_.url() + "\"");
  EXPECT_EQ(command_answer("auth_status"), R"({"signedIn":false,"email":null})");
  // An address of just a slash comes out empty, and a request then fails with the ordinary
  // connection sentence.
  ScopedEnv empty("KORVEL_API_URL", "/");
  EXPECT_EQ(command_answer("api_url"), "\"\"");
  EXPECT_EQ(command_answer("auth_email_start", {{"email", "ada@example.com"}}),
            "error: Can't reach Korvel's service. Check your connection.");
}

TEST_F(ServiceCommandsTest, EmailCodeSignInThenAccountThenSignOut) {
  // Answers are used in order: the first call gets the 400 and shows its message, the second gets
  // the 204, whose empty body becomes null.
  fake_.answer("/auth/email/start", Scripted{400, R"({"message":"That address can't sign in."})"});
  fake_.answer("/auth/email/start", Scripted{204, ""});
  EXPECT_EQ(command_answer("auth_email_start", {{"email", "ada@example.com"}}), "error: That address can't sign in.");
  EXPECT_EQ(command_answer("auth_email_start", {{"email", "ada@example.com"}}), "null");

  fake_.answer("/auth/email/verify", Scripted{200, tokens_body("access-1", "refresh-1", 3600)});
  // The code is trimmed before it is sent, but the email goes out with its leading space. The
  // email in the result has no space because it comes from the service's token answer.
  EXPECT_EQ(command_answer("auth_email_verify", {{"email", " ada@example.com"}, {"code", "  123456 \n"}}),
            R"({"email":"ada@example.com","userId":"u1"})");
  const auto verify = fake_.requests_to("/auth/email/verify").at(0).json();
  EXPECT_EQ(verify["code"], "123456");
  EXPECT_EQ(verify["email"], " ada@example.com");
  EXPECT_FALSE(verify["device"].get<std::string>().empty());
  EXPECT_EQ(testing::read_file(data_ / "account.json"), R"({"email":"ada@example.com","userId":"u1"})");
  struct stat st {};
  ASSERT_EQ(::stat((data_ / "refresh-token").c_str(), &st), 0);  // no Secret Service here: the private file
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(command_answer("auth_status"), R"({"signedIn":true,"email":"ada@example.com"})");

  EXPECT_EQ(command_answer("api_token"), "\"access-1\"");
  fake_.answer("/me", Scripted{200, R"({"email":"ada@example.com","plan":"team"})"});
  EXPECT_EQ(command_answer("account"), R"({"email":"ada@example.com","plan":"team"})");
  EXPECT_EQ(fake_.requests_to("/me").at(0).headers.at("authorization"), "Bearer access-1");
  // The access token was issued for 3600 seconds, so api_token and account both use it without a
  // refresh.
  EXPECT_TRUE(fake_.requests_to("/auth/refresh").empty());

  EXPECT_EQ(command_answer("auth_sign_out"), "null");
  // Nothing is scripted for this path, so the fake answered 404, and the sign-out still returned
  // null and cleared the local state.
  EXPECT_EQ(fake_.requests_to("/auth/sign-out").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(data_ / "account.json"));
  EXPECT_FALSE(std::filesystem::exists(data_ / "refresh-token"));
  EXPECT_EQ(command_answer("api_token"), "\"\"");
  EXPECT_EQ(command_answer("account"), "error: Sign in to Korvel first.");
  EXPECT_EQ(testing::read_file(data_ / "launch.log").find("access-1"), std::string::npos);
}

TEST_F(ServiceCommandsTest, AnswersOfTheServiceBecomeSentences) {
  fake_.answer("/auth/email/verify", Scripted{401, R"({"message":"That code has expired."})"});
  // A 200 without the refresh token and the other fields must fail as a whole and leave no account
  // file.
  fake_.answer("/auth/email/verify", Scripted{200, R"({"accessToken":"a"})"});
  EXPECT_EQ(command_answer("auth_email_verify", {{"email", "a@b.co"}, {"code", "1"}}), "error: That code has expired.");
  EXPECT_TRUE(command_answer("auth_email_verify", {{"email", "a@b.co"}, {"code", "1"}})
                  .starts_with("error: error decoding response body"));
  EXPECT_FALSE(std::filesystem::exists(data_ / "account.json"));
  // A missing argument is refused before a request is made, so the count below stays at the two
  // complete calls.
  EXPECT_TRUE(command_answer("auth_email_verify", {{"email", "a@b.co"}}).starts_with("error: invalid args `code`"));
  EXPECT_EQ(fake_.requests_to("/auth/email/verify").size(), 2u);

  // A token placed directly in the store stands for an earlier sign-in. With no access token in
  // memory, account has to refresh before it asks for /me.
  testing::write_file(data_ / "refresh-token", "r1");
  fake_.answer("/auth/refresh", Scripted{200, tokens_body("a1", "r1", 3600)});
  fake_.answer("/me", Scripted{503, "busy"});
  EXPECT_EQ(command_answer("account"), "error: Korvel's service answered 503 Service Unavailable.");
}

TEST_F(ServiceCommandsTest, ASignInWhoseAccountFileCannotBeWrittenFails) {
  // A directory in the file's place makes writing the account fail even when the tests run as
  // root.
  std::filesystem::create_directories(data_ / "account.json");
  fake_.answer("/auth/email/verify", Scripted{200, tokens_body("a1", "r1", 3600)});
  const std::string answer = command_answer("auth_email_verify", {{"email", "a@b.co"}, {"code", "1"}});
  EXPECT_TRUE(answer.starts_with("error: ") && answer.find("account.json") != std::string::npos) << answer;
  // The failed sign-in must not be half kept: neither the refresh token on disk nor the access
  // token in memory may remain.
  EXPECT_FALSE(std::filesystem::exists(data_ / "refresh-token"));
  EXPECT_EQ(command_answer("api_token"), "\"\"");
}

}  // namespace
}  // namespace korvel
