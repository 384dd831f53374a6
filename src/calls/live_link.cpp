// The websocket side of the live link. Boost.Beast is slow to compile: it is
// kept to this one file, behind live_link.h.
#include "calls/live_link.h"

#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/text.h"
#include "calls/session_messages.h"
#include "service/requests.h"
#include "service/tokens.h"

namespace korvel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// How often the link looks at the stop flag while it waits on the network.
constexpr std::chrono::milliseconds kStopPoll{50};
// A write still blocked this long after the stop flag went up is abandoned
// (the bye queued before the stop gets this long to go out).
constexpr std::chrono::milliseconds kStopGrace{1000};

struct WsUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
  std::string host_header;
};

std::optional<WsUrl> parse_ws_url(std::string_view address) {
  WsUrl url;
  std::string_view rest;
  const std::string lower = lower_ascii(address.substr(0, 6));
  if (lower.starts_with("ws://")) {
    rest = address.substr(5);
  } else if (lower.starts_with("wss://")) {
    url.tls = true;
    rest = address.substr(6);
  } else {
    return std::nullopt;
  }
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  url.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  url.host_header = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {  // an IPv6 literal
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  url.host = std::string(host);
  url.port = port.empty() ? (url.tls ? "443" : "80") : std::string(port);
  return url;
}

enum class Served {
  kLost,         // the connection went: wait, then redial
  kHelloFailed,  // the redial hello could not be sent: redial at once
  kEnded,        // the stop flag, or the session outbox closed: the link ends
};

class Link {
 public:
  explicit Link(LinkInputs inputs) : in_(std::move(inputs)) {
    if (!in_.log)
      in_.log = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); };
    if (!in_.stop) in_.stop = new_flag();
    if (!in_.connected) in_.connected = new_flag();
    ssl_.set_default_verify_paths();
    ssl_.set_verify_mode(asio::ssl::verify_peer);
    // Producers run on other threads: they only post the news here.
    auto waker = [this] { asio::post(ioc_, [this] { wake(); }); };
    in_.session_outbox.set_waker(waker);
    in_.media_outbox.set_waker(waker);
  }

  void run() {
    asio::co_spawn(ioc_, watch_stop(), asio::detached);
    asio::co_spawn(ioc_, main_loop(), [this](std::exception_ptr failure) {
      if (failure) finish();  // an unexpected throw ends the link like a stop
    });
    ioc_.run();
    // Receivers go before the io context: no producer posts into it later.
    in_.session_outbox.reset();
    in_.media_outbox.reset();
  }

 private:
  bool stopped() const { return in_.stop->load(); }
  void log(const std::string& line) const { in_.log(line); }

  void wake() {
    woken_ = true;
    wake_.cancel();
  }

  awaitable<void> wait_for_wake() {
    if (!woken_) {
      wake_.expires_at(Clock::time_point::max());
      co_await wake_.async_wait(kAwait);
    }
    woken_ = false;
  }

  // The redial wait; cut short by the stop flag.
  awaitable<void> pause() {
    if (stopped()) co_return;
    pause_.expires_after(in_.redial_delay);
    co_await pause_.async_wait(kAwait);
  }

  // Notices the stop flag while the link waits on the network: ends the idle
  // wait and the redial wait, abandons a dial, and a write that stays blocked.
  awaitable<void> watch_stop() {
    asio::steady_timer tick(ioc_);
    while (!done_) {
      tick.expires_after(kStopPoll);
      co_await tick.async_wait(kAwait);
      if (done_ || !stopped()) continue;
      if (!stop_seen_) stop_seen_ = Clock::now();
      wake();
      pause_.cancel();
      const bool write_stuck = writing_ && Clock::now() - *stop_seen_ >= kStopGrace;
      if ((dialling_ || write_stuck) && abort_) abort_();
    }
  }

  void finish() {
    done_ = true;
    in_.connected->store(false);
    wake_.cancel();
    pause_.cancel();
    dial_guard_.cancel();
  }

  awaitable<void> main_loop() {
    bool first = true;
    while (!stopped()) {
      std::unique_ptr<PlainWs> plain;
      std::unique_ptr<TlsWs> tls;
      if (auto error = co_await dial(plain, tls)) {
        log("session: " + in_.address + " is not answering: " + *error);
        co_await pause();
        continue;
      }
      const Served served = plain ? co_await connection(*plain, first) : co_await connection(*tls, first);
      first = false;
      if (served == Served::kEnded) break;
      if (served == Served::kHelloFailed) continue;
      in_.media_outbox.discard_all();  // stale media is never sent after a loss
      log("session: socket went, dialling again");
      co_await pause();
    }
    finish();
  }

  // Opens a connection; answers the error text, or none with `plain` or `tls`
  // filled. Connect and both handshakes together are bounded by the dial
  // time-out; the stop flag abandons them.
  awaitable<std::optional<std::string>> dial(std::unique_ptr<PlainWs>& plain, std::unique_ptr<TlsWs>& tls) {
    auto url = parse_ws_url(in_.address);
    if (!url) co_return "the address is not a ws:// or wss:// address";
    dialling_ = true;
    timed_out_ = false;
    dial_guard_.expires_after(in_.dial_timeout);
    dial_guard_.async_wait([this](beast::error_code ec) {
      if (ec || !dialling_) return;  // cancelled: the dial ended first
      timed_out_ = true;
      if (abort_) abort_();
    });
    std::optional<std::string> error;
    if (url->tls) {
      tls = std::make_unique<TlsWs>(ioc_, ssl_);
      error = co_await dial_tls(*tls, *url);
    } else {
      plain = std::make_unique<PlainWs>(ioc_);
      error = co_await dial_tcp(*plain, *url);
      if (!error) error = co_await handshake(*plain, *url);
    }
    dialling_ = false;
    abort_ = nullptr;
    dial_guard_.cancel();
    if (error && timed_out_) error = "timed out after " + std::to_string(in_.dial_timeout.count()) + " ms";
    if (error && stopped()) error = "stopped";
    if (error) {
      plain.reset();
      tls.reset();
    }
    co_return error;
  }

  template <class Ws>
  awaitable<std::optional<std::string>> dial_tcp(Ws& ws, const WsUrl& url) {
    tcp::resolver resolver(ioc_);
    abort_ = [&resolver] { resolver.cancel(); };
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(url.host, url.port, kAwait);
    if (resolve_ec) co_return resolve_ec.message();
    auto& stream = beast::get_lowest_layer(ws);
    abort_ = [&stream] { stream.close(); };
    if (stopped() || timed_out_) co_return "stopped";
    auto [connect_ec, endpoint] = co_await stream.async_connect(endpoints, kAwait);
    if (connect_ec) co_return connect_ec.message();
    co_return std::nullopt;
  }

  awaitable<std::optional<std::string>> dial_tls(TlsWs& ws, const WsUrl& url) {
    if (auto error = co_await dial_tcp(ws, url)) co_return error;
    auto& tls = ws.next_layer();
    if (!SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) co_return "the server name was refused";
    tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kAwait);
    if (ec) co_return ec.message();
    co_return co_await handshake(ws, url);
  }

  // The websocket opening handshake: no extra headers, no subprotocol.
  template <class Ws>
  awaitable<std::optional<std::string>> handshake(Ws& ws, const WsUrl& url) {
    const auto none = websocket::stream_base::none();
    ws.set_option(websocket::stream_base::timeout{none, none, false});  // the dial guard bounds it
    auto [ec] = co_await ws.async_handshake(url.host_header, url.target, kAwait);
    if (ec) co_return ec.message();
    co_return std::nullopt;
  }

  template <class Ws>
  awaitable<Served> connection(Ws& ws, bool first) {
    log("session: connected to " + in_.address);
    in_.connected->store(true);
    abort_ = [&ws] { beast::get_lowest_layer(ws).close(); };
    ws.text(true);
    Served served = Served::kLost;
    if (!first && stopped()) {
      served = Served::kEnded;  // no token is fetched for a call that has ended
    } else if (!first && !co_await write(ws, hello_message(in_.session_id, redial_token(), in_.keep))) {
      served = stopped() ? Served::kEnded : Served::kHelloFailed;
    } else {
      served = co_await serve(ws);
    }
    in_.connected->store(false);
    // Dropped without a closing handshake; the pending read must end before
    // the socket goes.
    beast::get_lowest_layer(ws).close();
    while (reading_) co_await wait_for_wake();
    read_done_.reset();
    buffer_.clear();
    abort_ = nullptr;
    co_return served;
  }

  std::string redial_token() const {
    if (!in_.access_token) return "";
    try {
      return in_.access_token().value_or("");
    } catch (...) {
      return "";  // a failed fetch sends the hello with an empty token
    }
  }

  template <class Ws>
  awaitable<bool> write(Ws& ws, const std::string& text) {
    writing_ = true;
    auto [ec, written] = co_await ws.async_write(asio::buffer(text), kAwait);
    writing_ = false;
    co_return !ec;
  }

  template <class Ws>
  void start_read(Ws& ws) {
    reading_ = true;
    ws.async_read(buffer_, [this, &ws](beast::error_code ec, std::size_t) {
      reading_ = false;
      // the socket is alive while reading_ was true (connection() waits)
      read_text_ = !ec && ws.got_text();
      read_done_ = ec;
      wake();
    });
  }

  // One pass per handled source, in the fixed order: the session outbox, the
  // socket, the media outbox.
  template <class Ws>
  awaitable<Served> serve(Ws& ws) {
    start_read(ws);
    for (;;) {
      if (auto text = in_.session_outbox.try_recv()) {
        if (!co_await write(ws, *text)) co_return stopped() ? Served::kEnded : Served::kLost;
      } else if (in_.session_outbox.closed()) {
        co_return Served::kEnded;
      } else if (read_done_) {
        if (!handle_read(ws)) co_return stopped() ? Served::kEnded : Served::kLost;
      } else if (auto media = media_closed_ ? std::nullopt : in_.media_outbox.try_recv()) {
        if (!co_await write(ws, *media)) co_return stopped() ? Served::kEnded : Served::kLost;
      } else if (!media_closed_ && in_.media_outbox.closed()) {
        media_closed_ = true;  // the connection stays; the other two sources go on
      } else if (!stopped()) {
        co_await wait_for_wake();
        continue;
      }
      if (stopped()) co_return co_await flush_session(ws);
    }
  }

  // After the stop: what the session outbox holds was queued before it (the
  // call end queues its bye, then raises the stop), so it goes out, each
  // write bounded by the stop grace; then the link ends.
  template <class Ws>
  awaitable<Served> flush_session(Ws& ws) {
    while (auto text = in_.session_outbox.try_recv()) {
      if (!co_await write(ws, *text)) break;
    }
    co_return Served::kEnded;
  }

  // Handles the completed read; false when the connection is lost.
  template <class Ws>
  bool handle_read(Ws& ws) {
    const beast::error_code ec = *read_done_;
    read_done_.reset();
    if (ec) {
      const bool quiet = ec == websocket::error::closed || ec == asio::error::eof ||
                         ec == asio::error::operation_aborted || ec == beast::error::timeout;
      if (!quiet) log("session: socket: " + ec.message());
      return false;
    }
    std::string text;
    if (read_text_) text = beast::buffers_to_string(buffer_.data());
    buffer_.clear();
    if (read_text_ && in_.on_text) {
      try {
        in_.on_text(std::move(text));
      } catch (...) {
        // the handler's own failures are its business: the link goes on
      }
    }
    start_read(ws);
    return true;
  }

  LinkInputs in_;
  asio::io_context ioc_{1};
  asio::ssl::context ssl_{asio::ssl::context::tls_client};
  // All below is touched only on the link's thread.
  asio::steady_timer wake_{ioc_};        // the idle wait; woken by outboxes, reads and the stop
  asio::steady_timer pause_{ioc_};       // the redial wait
  asio::steady_timer dial_guard_{ioc_};  // the dial time-out
  bool woken_ = false;
  bool done_ = false;
  bool dialling_ = false;
  bool timed_out_ = false;
  bool writing_ = false;
  bool media_closed_ = false;
  std::optional<Clock::time_point> stop_seen_;
  std::function<void()> abort_;  // closes what the current dial or connection uses
  beast::flat_buffer buffer_;
  bool reading_ = false;
  bool read_text_ = false;
  std::optional<beast::error_code> read_done_;  // the completed read, not yet handled
};

}  // namespace

std::string session_address(std::string_view base_url) {
  const std::string lower = lower_ascii(base_url.substr(0, 8));
  std::string address;
  if (lower.starts_with("https://")) {
    address = "wss://" + std::string(base_url.substr(8));
  } else if (lower.starts_with("http://")) {
    address = "ws://" + std::string(base_url.substr(7));
  } else {
    address = std::string(base_url);
  }
  return address + "/session";
}

NewLink new_link(std::string session_id, bool keep, std::function<void(std::string text)> on_text) {
  auto [session_tx, session_rx] = make_session_outbox();
  auto [media_tx, media_rx] = make_media_outbox();
  NewLink link;
  link.inputs.address = session_address(service_base_url());
  link.inputs.session_id = std::move(session_id);
  link.inputs.keep = keep;
  link.inputs.session_outbox = std::move(session_rx);
  link.inputs.media_outbox = std::move(media_rx);
  link.inputs.on_text = std::move(on_text);
  link.inputs.stop = new_flag();
  link.inputs.connected = new_flag();
  link.inputs.access_token = [] { return token_keeper().fresh_access_token(); };
  link.session = std::move(session_tx);
  link.media = std::move(media_tx);
  return link;
}

void run_session_link(LinkInputs inputs) {
  try {
    Link link(std::move(inputs));
    link.run();
  } catch (const std::exception& e) {
    // the inputs (and so both outbox receivers) are gone with the link
    std::fprintf(stderr, "session: no runtime: %s\n", e.what());
  }
}

void start_session_link(LinkInputs inputs) { std::thread(run_session_link, std::move(inputs)).detach(); }

}  // namespace korvel
