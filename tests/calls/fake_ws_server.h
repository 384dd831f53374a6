// A websocket server on loopback standing in for the service's live session
// endpoint. It can accept, refuse (close the connection at once) or hang
// (accept TCP and never answer the handshake); it records the text frames it
// receives in order, sends text, binary, ping and close frames, drops the
// connection mid-stream, and can stop reading so that the client's writes
// back up. Plain HTTP requests to the same port (no websocket upgrade) get
// the answer set for their path, so one address serves a whole call: the
// token refresh, the pages' requests and the live session. Beast lives in
// the .cpp only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvel::testing {

class FakeWsServer {
 public:
  enum class Mode { kAccept, kRefuse, kHang };

  // Listens on 127.0.0.1 at a free port. `small_buffers` makes the accepted
  // sockets' receive buffers small, so that a paused reader fills up fast.
  explicit FakeWsServer(bool small_buffers = false);
  ~FakeWsServer();
  FakeWsServer(const FakeWsServer&) = delete;
  FakeWsServer& operator=(const FakeWsServer&) = delete;

  std::uint16_t port() const;
  std::string address() const;  // ws://127.0.0.1:<port>/session

  void set_mode(Mode mode);  // for the next connections

  // The answer to plain HTTP requests for `path` (the target without its
  // query), any method; unset paths answer 404. Every answer allows any
  // page origin, as the service does for the built-in pages.
  void answer_http(const std::string& path, int status, const std::string& json_body);
  // "METHOD target" of every plain HTTP request so far, in order.
  std::vector<std::string> http_requests();

  // Waits until at least `count` text frames have arrived (or `limit`
  // passes) and answers all of them so far.
  std::vector<std::string> wait_frames(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::vector<std::string> frames();
  // Waits until `count` websocket connections have been accepted.
  bool wait_connections(int count, std::chrono::milliseconds limit = std::chrono::seconds(20));

  // On the newest connection:
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  void send_ping();
  void send_close();
  void drop();                     // closes the TCP connection, no close frame
  void set_reading(bool reading);  // false: leaves the client's frames unread

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::testing
