// The service address, the unauthenticated post, the error sentences.
#include "service/requests.h"

#include <gtest/gtest.h>

#include "service/fake_service.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

using testing::FakeService;
using testing::ScopedEnv;
using testing::Scripted;

// Covers the lowest layer of talking to the service: choosing its address, posting JSON without a
// sign-in, and turning failures into text for the user. The address is read from the environment,
// so tests set KORVEL_API_URL for a scope and then call. A post separates two outcomes: any HTTP
// status is a successful result to be judged by the caller, and only a failure to get an answer is
// an error.
TEST(ServiceAddress, ComesFromTheEnvironmentWithTrailingSlashesRemoved) {
  struct Case {
    // Null leaves the variable unset. An unset value and one that isn't valid UTF-8 give the
    // built-in address, but an empty one stays empty and does not fall back.
    const char* set;
    std::string expected;
  } cases[] = {
      {nullptr, built_in_service_url()},
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000"},
      {"http://127.0.0.1:5000///", "http://127.0.0.1:5000"},
      {"", ""},
      {"/", ""},
      {"///", ""},
      {" http://x/ ", " http://x/ "},  // nothing but slashes is trimmed
      {"http://\xff\xfe/", built_in_service_url()},
  };
  for (const auto& c : cases) {
    ScopedEnv env("KORVEL_API_URL", c.set);
    EXPECT_EQ(service_base_url(), c.expected) << (c.set ? c.set : "(unset)");
  }
  EXPECT_TRUE(built_in_service_url().starts_with("https://"));
  EXPECT_FALSE(built_in_service_url().ends_with("/"));
}

TEST(ServicePost, SendsCompactJsonWithKeysInByteOrderAndReturnsAnyStatus) {
  FakeService fake;
  // The added slash would give `//auth/email/start` if it were not trimmed before the path is
  // joined.
  ScopedEnv env("KORVEL_API_URL", (fake.url() + "/").c_str());
  const int statuses[] = {200, 401, 404, 500};
  for (int status : statuses) fake.answer("/auth/email/start", Scripted{status, "{}"});
  for (int status : statuses) {
    // Keys go in as email, code, device and are expected on the wire as code, device, email.
    Json body = Json::object();
    body["email"] = "ada@example.com";
    body["code"] = "12 34";
    body["device"] = "desk";
    auto answer = service_post("/auth/email/start", body);
    // 401, 404 and 500 must get through here too, as they are answers and not transport errors.
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, status);
  }
  const auto sent = fake.requests_to("/auth/email/start");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, R"({"code":"12 34","device":"desk","email":"ada@example.com"})");
  EXPECT_EQ(sent[0].headers.at("content-type"), "application/json");
  EXPECT_FALSE(sent[0].headers.contains("authorization"));
}

TEST(ServicePost, TransportFailuresAreOneSentence) {
  FakeService fake;
  // Five seconds is far beyond the 300 ms of the last row, so that row times out and doesn't get
  // the 200.
  fake.answer("/slow", Scripted{200, "{}", {}, std::chrono::seconds(5)});
  struct Case {
    std::string address;
    std::chrono::milliseconds timeout;
  } cases[] = {
      {"http://127.0.0.1:9", kServiceTimeout},  // refused
      {"", kServiceTimeout},                    // empty address: no usable URL
      {"/", kServiceTimeout},
      {fake.url(), std::chrono::milliseconds(300)},  // no answer in time
  };
  for (const auto& c : cases) {
    ScopedEnv env("KORVEL_API_URL", c.address.c_str());
    auto answer = service_post("/slow", Json::object(), c.timeout);
    ASSERT_FALSE(answer) << c.address;
    // Refused, unusable and late all read the same to the user, so the cause can't be told from
    // the message.
    EXPECT_EQ(answer.error().message, kCantReachCheck);
  }
}

TEST(ServiceErrorText, UsesTheMessageStringElseTheStatus) {
  // A `message` counts whenever it is a string, even an empty one. A number, an array or text that
  // isn't JSON falls back to the status and its standard phrase; 599 has none and gets the
  // placeholder.
  struct Case {
    long status;
    std::string body;
    std::string expected;
  } cases[] = {
      {400, R"({"message":"That e-mail looks wrong."})", "That e-mail looks wrong."},
      {400, R"({"message":""})", ""},
      {400, R"({"message":5})", "Korvel's service answered 400 Bad Request."},
      {404, "not json", "Korvel's service answered 404 Not Found."},
      {503, "", "Korvel's service answered 503 Service Unavailable."},
      {500, "[1]", "Korvel's service answered 500 Internal Server Error."},
      {599, "{}", "Korvel's service answered 599 <unknown status code>."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service_error_text(HttpAnswer{c.status, {}, c.body}), c.expected) << c.body;
  }
}

TEST(HttpSend, SensitiveHeadersAreNeverShownAndControlCharactersNeverSent) {
  HttpRequest request;
  request.url = "http://127.0.0.1:9/me";
  // The last value marks the header as sensitive, which keeps its value out of the description
  // checked below.
  request.headers.push_back({"authorization", "Bearer secret-token", true});
  EXPECT_EQ(describe_request(request).find("secret-token"), std::string::npos);

  FakeService fake;
  request.url = fake.url() + "/me";
  // A line break inside a value could begin another header, so the whole request is refused before
  // anything reaches the service.
  request.headers[0].value = "Bearer bad\ntoken";
  EXPECT_FALSE(http_send(request));
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace korvel
