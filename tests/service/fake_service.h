// A stand-in for the maker's service on 127.0.0.1: plain HTTP, one request
// per connection, every request recorded, answers scripted per path.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"

namespace korvel::testing {

struct Recorded {
  std::string method;
  std::string target;                          // path and query as sent
  std::string path;                            // without the query
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  // One query parameter ("" when absent).
  std::string query(const std::string& name) const;
  Json json() const { return parse_json(body).value_or(Json()); }
};

struct Scripted {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before the answer is written
};

// A token answer of the service.
std::string tokens_body(const std::string& access, const std::string& refresh, long long expires_in,
                        const std::string& email = "ada@example.com", const std::string& id = "u1");

class FakeService {
 public:
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"

  // Answers to `path` in turn; the last one repeats. Unscripted paths: 404.
  void answer(const std::string& path, Scripted scripted);
  // Answers computed from the request (used before any queued answers).
  void handle(const std::string& path, std::function<Scripted(const Recorded&)> handler);

  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests_to(const std::string& path) const;
  // Waits (up to `timeout`) until `path` has seen `count` requests.
  bool wait_for(const std::string& path, size_t count,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  void accept_loop();
  void serve(int fd);
  Scripted answer_for(const Recorded& request);

  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<Recorded> requests_;
  std::map<std::string, std::vector<Scripted>> answers_;
  std::map<std::string, std::function<Scripted(const Recorded&)>> handlers_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace korvel::testing
