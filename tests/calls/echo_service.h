// What the service does with the call's own transcript, on a FakeWsServer:
// every final segment the call sends is sent back to it (the call stores and
// shows what comes back), and kept for the test to read.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "calls/fake_ws_server.h"

namespace korvel::testing {

class EchoService {
 public:
  explicit EchoService(FakeWsServer& server)
      : thread_([&server, this] {
          std::size_t seen = 0;
          while (!quit_) {
            const auto frames = server.frames();
            for (; seen < frames.size(); ++seen) {
              auto j = parse_json(frames[seen]);
              if (!j || !j->is_object() || j->value("t", "") != "segment" || !(*j)["segment"].is_object() ||
                  !(*j)["segment"].value("isFinal", false)) {
                continue;
              }
              server.send_text(frames[seen]);
              std::lock_guard<std::mutex> l(mu_);
              echoed_.push_back((*j)["segment"]);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~EchoService() {
    quit_ = true;
    thread_.join();
  }
  EchoService(const EchoService&) = delete;
  EchoService& operator=(const EchoService&) = delete;

  // Every segment object sent back so far, in order.
  std::vector<Json> segments() {
    std::lock_guard<std::mutex> l(mu_);
    return echoed_;
  }
  // The texts of one side ("me" or "them") sent back so far, empty ones left out.
  std::vector<std::string> texts(const std::string& speaker) {
    std::vector<std::string> out;
    for (const auto& s : segments()) {
      if (s.value("speaker", "") == speaker && !s.value("text", "").empty()) out.push_back(s.value("text", ""));
    }
    return out;
  }

 private:
  std::atomic<bool> quit_{false};
  std::mutex mu_;
  std::vector<Json> echoed_;  // guarded by mu_
  std::thread thread_;        // last: it uses the members above
};

}  // namespace korvel::testing
