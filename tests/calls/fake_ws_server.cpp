/*
 * Runs a scriptable WebSocket and HTTP server on a loopback port, so a test can play the far side
 * of a connection. One io thread accepts sockets, reads the first request and either upgrades it
 * to a WebSocket session or answers it from a table of scripted replies. The test's thread changes
 * connection state by posting work to the io thread and waiting for it, while received frames,
 * counts and HTTP records cross over under a mutex with a condition variable. Sends go to the
 * newest session, one at a time.
 */
#include "fake_ws_server.h"

#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace korvel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A connection whose first request has not been read yet.
struct Incoming {
  // Each read or write handler holds a shared pointer to this object, because Beast needs the
  // stream, buffer and messages to stay alive until the operation completes.
  explicit Incoming(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  http::response<http::string_body> response;
};

struct Session : std::enable_shared_from_this<Session> {
  explicit Session(beast::tcp_stream stream) : ws(std::move(stream)) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  bool open = false;
  bool reading = false;      // a read is pending
  bool want_reading = true;  // the test lets frames be read
};

}  // namespace

struct FakeWsServer::Impl {
  // Declared first so that it is destroyed last: the acceptor and the sockets below are bound to
  // it.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  Mode mode = Mode::kAccept;  // touched on the io thread only
  std::shared_ptr<Session> current;
  std::vector<tcp::socket> hung;  // accepted and never answered

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> frames;                                  // guarded by mu
  int connections = 0;                                              // guarded by mu
  std::map<std::string, std::pair<int, std::string>> http_answers;  // guarded by mu
  std::vector<std::string> http_requests;                           // guarded by mu
  std::mutex write_mu;  // one outgoing operation at a time, whichever thread sends

  // Runs `f` on the io thread and waits for it.
  template <class F>
  void on_io(F f) {
    // Capturing locals by reference is fine here because the caller blocks until `f` has run. For
    // the same reason this must not be called from the io thread, which would wait for itself.
    std::promise<void> done;
    asio::post(ioc, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;  // the acceptor was closed: the server is going
      if (mode == Mode::kRefuse) {
        socket.close();
      } else if (mode == Mode::kHang) {
        // Keeping the socket holds the connection open; letting it go out of scope would close it,
        // and the client would see an end instead of silence.
        hung.push_back(std::move(socket));
      } else {
        auto incoming = std::make_shared<Incoming>(std::move(socket));
        http::async_read(incoming->stream, incoming->buffer, incoming->request,
                         [this, incoming](beast::error_code read_ec, std::size_t) {
                           if (read_ec) return;
                           if (websocket::is_upgrade(incoming->request)) {
                             upgrade(incoming);
                           } else {
                             answer(incoming);
                           }
                         });
      }
      // Queues the next accept whatever the mode did with this socket. It also keeps the io
      // context supplied with work, so run() does not return between connections.
      accept();
    });
  }

  void upgrade(const std::shared_ptr<Incoming>& incoming) {
    auto session = std::make_shared<Session>(std::move(incoming->stream));
    // The handler captures `incoming` as well, since the request must outlive the handshake that
    // reads it.
    session->ws.async_accept(incoming->request, [this, session, incoming](beast::error_code accept_ec) {
      if (accept_ec) return;
      session->open = true;
      // A later connection takes over as the target of sends, drop() and set_reading(). An earlier
      // session is still read, as its pending read owns it.
      current = session;
      {
        std::lock_guard<std::mutex> l(mu);
        ++connections;
      }
      cv.notify_all();
      read(session);
    });
  }

  void answer(const std::shared_ptr<Incoming>& incoming) {
    const std::string target(incoming->request.target());
    // The query is cut off for the lookup only: "GET /a?x=1" is recorded whole but answered with
    // the entry for "/a". A path with no entry gets 404 and "{}".
    const std::string path = target.substr(0, target.find('?'));
    std::pair<int, std::string> scripted{404, "{}"};
    {
      std::lock_guard<std::mutex> l(mu);
      http_requests.push_back(std::string(incoming->request.method_string()) + " " + target);
      if (auto it = http_answers.find(path); it != http_answers.end()) scripted = it->second;
    }
    cv.notify_all();
    auto& response = incoming->response;
    response.version(incoming->request.version());
    response.result(static_cast<unsigned>(scripted.first));
    response.set(http::field::content_type, "application/json");
    response.set(http::field::access_control_allow_origin, "*");
    response.keep_alive(false);
    response.body() = scripted.second;
    response.prepare_payload();
    http::async_write(incoming->stream, response, [incoming](beast::error_code, std::size_t) {
      beast::error_code ignored;  // the client may have gone already
      // Ends the sending side once the response is out, matching the keep-alive that was turned
      // off above.
      incoming->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  void read(const std::shared_ptr<Session>& session) {
    // Beast allows one pending read per stream, so a call that arrives while one is running does
    // nothing. The completion handler calls back in here, which is where a pause takes effect.
    if (session->reading || !session->want_reading || !session->open) return;
    session->reading = true;
    session->ws.async_read(session->buffer, [this, session](beast::error_code ec, std::size_t) {
      session->reading = false;
      if (ec) {
        session->open = false;
        return;
      }
      // Binary messages are read and thrown away; only text reaches `frames`.
      if (session->ws.got_text()) {
        std::lock_guard<std::mutex> l(mu);
        frames.push_back(beast::buffers_to_string(session->buffer.data()));
      }
      // async_read appends to the buffer, so without this the next frame would begin with the text
      // of this one.
      session->buffer.clear();
      cv.notify_all();
      read(session);
    });
  }

  // Starts one outgoing operation on the newest open connection and waits
  // until it has completed (the stream allows one write at a time).
  template <class Start>
  void outgoing(Start start) {
    std::lock_guard<std::mutex> one_at_a_time(write_mu);
    // Shared with the completion handler because the wait below gives up after 20 seconds, and a
    // completion arriving later still needs a live promise to set.
    auto finished = std::make_shared<std::promise<void>>();
    bool started = false;
    on_io([&] {
      // With no open session `started` stays false, so the send is dropped silently and the caller
      // does not wait.
      if (!current || !current->open) return;
      started = true;
      start(current, std::function<void()>([finished] { finished->set_value(); }));
    });
    if (started) finished->get_future().wait_for(std::chrono::seconds(20));
  }

  void write(bool text, std::string bytes) {
    // async_write does not copy its buffer, so the handler owns the bytes until the write is over.
    auto keep = std::make_shared<std::string>(std::move(bytes));
    outgoing([&](const std::shared_ptr<Session>& session, auto done) {
      session->ws.text(text);
      session->ws.async_write(asio::buffer(*keep), [keep, session, done](beast::error_code, std::size_t) { done(); });
    });
  }
};

FakeWsServer::FakeWsServer(bool small_buffers) : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system choose a free port, which port() reads back from the acceptor.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  // accepted sockets inherit it; set before listen so the window starts small
  if (small_buffers) impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Queued before the thread starts: run() returns at once when the context has no work.
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

FakeWsServer::~FakeWsServer() {
  // Closing happens on the io thread, where these objects are used. The thread is then stopped and
  // joined before `impl_` goes, because pending handlers point into it.
  impl_->on_io([this] {
    impl_->acceptor.close();
    if (impl_->current) beast::get_lowest_layer(impl_->current->ws).close();
    for (auto& s : impl_->hung) s.close();
  });
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t FakeWsServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeWsServer::address() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/session"; }

void FakeWsServer::set_mode(Mode mode) {
  impl_->on_io([&] { impl_->mode = mode; });
}

void FakeWsServer::answer_http(const std::string& path, int status, const std::string& json_body) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->http_answers[path] = {status, json_body};
}

std::vector<std::string> FakeWsServer::http_requests() {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->http_requests;
}

std::vector<std::string> FakeWsServer::wait_frames(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(impl_->mu);
  // On a timeout the frames so far are returned, possibly fewer than `count`. Nothing is removed,
  // so each call sees every text frame since the server started.
  impl_->cv.wait_for(l, limit, [&] { return impl_->frames.size() >= count; });
  return impl_->frames;
}

std::vector<std::string> FakeWsServer::frames() {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->frames;
}

bool FakeWsServer::wait_connections(int count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(impl_->mu);
  // Counts finished WebSocket handshakes and never goes down, so a reconnect after a drop is
  // awaited as 2. Refused, hung and plain HTTP connections do not count.
  return impl_->cv.wait_for(l, limit, [&] { return impl_->connections >= count; });
}

void FakeWsServer::send_text(const std::string& text) { impl_->write(true, text); }

void FakeWsServer::send_binary(const std::string& bytes) { impl_->write(false, bytes); }

void FakeWsServer::send_ping() {
  impl_->outgoing([](const std::shared_ptr<Session>& session, auto done) {
    session->ws.async_ping({}, [session, done](beast::error_code) { done(); });
  });
}

void FakeWsServer::send_close() {
  impl_->outgoing([](const std::shared_ptr<Session>& session, auto done) {
    session->ws.async_close(websocket::close_code::normal, [session, done](beast::error_code) { done(); });
  });
}

void FakeWsServer::drop() {
  impl_->on_io([this] {
    if (!impl_->current) return;
    impl_->current->open = false;
    // Closes the TCP socket without a WebSocket close frame, unlike send_close().
    beast::get_lowest_layer(impl_->current->ws).close();
  });
}

void FakeWsServer::set_reading(bool reading) {
  impl_->on_io([&] {
    if (!impl_->current) return;
    // Pausing does not cancel a read already pending, so one more frame may still be taken.
    // Resuming has to start a read itself, as the chain ended when the pause was noticed.
    impl_->current->want_reading = reading;
    if (reading) impl_->read(impl_->current);
  });
}

}  // namespace korvel::testing
