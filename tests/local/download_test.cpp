#include "platform/model_download.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/data_dir.h"
#include "config/app_config.h"
#include "local/embedding.h"
#include "local/fixtures/model_fixture.h"
#include "local/store.h"
#include "local/store_fixture.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

// A one-thread HTTP/1.0 server on 127.0.0.1 with an ephemeral port. Serves
// fixed bodies by path; can be told to fail the next requests or to cut a
// body short.
class HubServer {
 public:
  HubServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HubServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void put(const std::string& path, std::string body) {
    std::lock_guard<std::mutex> l(mu_);
    files_[path] = std::move(body);
  }
  void fail_next(int count) { failures_ = count; }
  void truncate_bodies(bool on) { truncate_ = on; }
  int requests() const { return requests_; }
  std::string user_agent() {  // of the last request
    std::lock_guard<std::mutex> l(mu_);
    return user_agent_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;  // a timeout only rechecks the stop flag
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      answer(client);
      ::close(client);
    }
  }

  void answer(int client) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    ++requests_;
    std::string path = request.substr(4, request.find(' ', 4) - 4);
    if (auto at = request.find("\r\nUser-Agent: "); at != std::string::npos) {
      at += 14;
      std::lock_guard<std::mutex> l(mu_);
      user_agent_ = request.substr(at, request.find("\r\n", at) - at);
    }
    std::string body;
    bool found;
    {
      std::lock_guard<std::mutex> l(mu_);
      found = files_.count(path) != 0;
      if (found) body = files_[path];
    }
    std::string reply;
    if (failures_ > 0) {
      --failures_;
      reply = "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
    } else if (!found) {
      reply = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    } else {
      reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      reply += truncate_ ? body.substr(0, body.size() / 2) : body;
    }
    ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> failures_{0};
  std::atomic<bool> truncate_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::map<std::string, std::string> files_;  // guarded by mu_
  std::string user_agent_;                    // guarded by mu_
};

constexpr const char* kRepo = "/BAAI/bge-small-en-v1.5/resolve/main/";

void serve_fixture(HubServer& hub) {
  const auto& model = testing::fixture_model("tiny");
  hub.put(std::string(kRepo) + "onnx/model.onnx", testing::read_file(model / "onnx" / "model.onnx"));
  hub.put(std::string(kRepo) + "tokenizer.json", testing::read_file(model / "tokenizer.json"));
}

// Every file below the folder, as relative paths.
std::vector<std::string> files_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(folder)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The hub sees the application's own version, the one its configuration
// and problem reports carry.
TEST(ModelDownload, TheUserAgentCarriesTheApplicationsVersion) {
  HubServer hub;
  serve_fixture(hub);
  testing::ScopedEnv url("KORVEL_MODEL_HUB_URL", hub.url().c_str());
  testing::TempDir cache;
  auto fetched = ensure_model_files(cache.path());
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(hub.user_agent(), "korvel/" + build_app_config().version);
}

TEST(ModelDownload, FailedFetchLeavesNothingCachedAndALaterOneSucceeds) {
  HubServer hub;
  serve_fixture(hub);
  testing::ScopedEnv url("KORVEL_MODEL_HUB_URL", hub.url().c_str());
  testing::TempDir cache;

  hub.fail_next(1);
  auto first = ensure_model_files(cache.path());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message,
            "model download: " + hub.url() + kRepo + "onnx/model.onnx: the server answered HTTP 503");
  EXPECT_EQ(files_in(cache.path()), std::vector<std::string>{});

  hub.truncate_bodies(true);
  EXPECT_FALSE(ensure_model_files(cache.path()));
  EXPECT_EQ(files_in(cache.path()), std::vector<std::string>{});  // a cut transfer is never renamed into place

  hub.truncate_bodies(false);
  auto later = ensure_model_files(cache.path());
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_EQ(*later, cache / "BAAI--bge-small-en-v1.5");
  EXPECT_EQ(files_in(*later), (std::vector<std::string>{"onnx/model.onnx", "tokenizer.json"}));
  EXPECT_EQ(testing::read_file(*later / "tokenizer.json"),
            testing::read_file(testing::fixture_model("tiny") / "tokenizer.json"));

  int before = hub.requests();
  EXPECT_TRUE(ensure_model_files(cache.path()));
  EXPECT_EQ(hub.requests(), before);  // cached files are not fetched again
}

TEST(ModelDownload, MissingFileOnTheHubIsAnError) {
  HubServer hub;
  testing::ScopedEnv url("KORVEL_MODEL_HUB_URL", (hub.url() + "/").c_str());
  testing::TempDir cache;
  auto r = ensure_model_files(cache.path());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("HTTP 404"), std::string::npos) << r.error().message;
}

TEST(ModelDownload, HubUrlDefaultsToThePublicHub) {
  testing::ScopedEnv url("KORVEL_MODEL_HUB_URL", nullptr);
  EXPECT_EQ(model_hub_url(), "https://huggingface.co");
}

TEST(ModelDownload, FirstEmbeddingFailsOfflineAndALaterOneDownloadsTheModel) {
  HubServer hub;
  serve_fixture(hub);
  testing::TempDir home;
  testing::ScopedEnv home_env("HOME", home.path().c_str());
  testing::ScopedEnv url("KORVEL_MODEL_HUB_URL", hub.url().c_str());
  EmbeddingModel model;  // the real loader: cache folder below HOME, then the hub

  hub.fail_next(1);
  auto first = embed_one(model, "", "the api is down");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message.rfind("model download: ", 0), 0u);
  EXPECT_FALSE(model.loaded());

  auto later = embed_one(model, "", "the api is down");
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_EQ(later->size(), kVectorLength);
  EXPECT_TRUE(std::filesystem::exists(home / ".cache/korvel/models/BAAI--bge-small-en-v1.5/onnx/model.onnx"));
}

// A proxy or portal page answered with HTTP 200 is not a model: it never
// lands in the cache, and a cached model that does not load is fetched again.
TEST(ModelDownload, APageThatIsNotAModelIsNeverKeptInTheCache) {
  HubServer hub;
  serve_fixture(hub);
  const std::string portal = "<html><body>Sign in to the network</body></html>";
  hub.put(std::string(kRepo) + "onnx/model.onnx", portal);
  testing::TempDir home;
  testing::ScopedEnv home_env("HOME", home.path().c_str());
  testing::ScopedEnv url("KORVEL_MODEL_HUB_URL", hub.url().c_str());
  const auto cached = home / ".cache/korvel/models/BAAI--bge-small-en-v1.5/onnx/model.onnx";
  EmbeddingModel model;

  EXPECT_FALSE(embed_one(model, "", "the api is down"));
  EXPECT_FALSE(std::filesystem::exists(cached));

  // A damaged file already in the cache (from an older version) is removed
  // when it fails to load, and the next creation downloads it again.
  testing::write_file(cached, portal);
  EXPECT_FALSE(embed_one(model, "", "the api is down"));
  serve_fixture(hub);
  auto later = embed_one(model, "", "the api is down");
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_EQ(testing::read_file(cached), testing::read_file(testing::fixture_model("tiny") / "onnx" / "model.onnx"));
}

// A first start without network: adding a folder answers what the user can
// do, and the launch log keeps the fetch's own words. A cache folder that
// cannot be written is not the network's fault: its own error is answered.
class FirstStartOffline : public testing::StoreTest {};

TEST_F(FirstStartOffline, AddingAFolderTellsTheUserToCheckTheConnection) {
  testing::TempDir home;
  testing::TempDir data;
  testing::ScopedEnv home_env("HOME", home.path().c_str());
  const char* offline = "http://127.0.0.1:9";  // nothing listens there
  std::optional<testing::ScopedEnv> url;
  url.emplace("KORVEL_MODEL_HUB_URL", offline);
  use_store_access(StoreAccess(StoreMode::kReadWrite, std::make_shared<EmbeddingModel>(), [&] { return data.path(); }));
  const std::string folder = (home / "notes").string();
  testing::write_file(home / "notes" / "a.md", "# A note\n");

  const std::string needed =
      "Korvel needs to download its language model once and could not reach it. Check the internet connection, then "
      "try again.";
  const std::string told = "error: local store: " + needed;
  EXPECT_EQ(command_answer("add_project", {{"path", folder}}), told);
  const std::string log = testing::read_file(data_dir() / "launch.log");
  EXPECT_NE(log.find("local store: model download: " + std::string(offline) + kRepo + "onnx/model.onnx: "),
            std::string::npos)
      << log;

  // Nothing can be cached where a file stands in for the cache folder.
  HubServer hub;
  serve_fixture(hub);
  url.reset();
  url.emplace("KORVEL_MODEL_HUB_URL", hub.url().c_str());
  std::filesystem::remove_all(home / ".cache");  // the folders the first try made
  testing::write_file(home / ".cache", "not a folder");
  const std::string answer = command_answer("add_project", {{"path", folder}});
  EXPECT_TRUE(answer.starts_with("error: local store: ")) << answer;
  EXPECT_EQ(answer.find(needed), std::string::npos) << answer;

  std::filesystem::remove(home / ".cache");  // the network was back all along: the store opens
  EXPECT_TRUE(command_answer("add_project", {{"path", folder}}).starts_with(R"({"project":"notes")"));
}

}  // namespace
}  // namespace korvel
