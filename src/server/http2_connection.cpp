/*
 * Serves HTTP/2 on one TCP connection through an nghttp2 server session that Impl owns. Bytes read
 * from the socket are fed into the session, whose callbacks build one Stream per request, count
 * header bytes, and gather bodies within a per-stream limit and a connection-wide budget. On
 * END_STREAM the request goes to the router on a detached coroutine. Its reply is submitted as
 * headers plus a data provider; a streamed body is fetched a piece at a time by a pump coroutine
 * that read_body wakes. run starts the read, write and watchdog loops together, and all of them
 * end through stop(). An h2c upgrade is handed in first through take_upgrade, and its stream 1 is
 * answered once run begins.
 */
#include "server/http2_connection.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include "utils/log.hpp"
#include "utils/text.hpp"
#include "wechat_work/crypto.hpp"

namespace pelmox {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Awaited operations complete with (error_code, value) instead of throwing, so each loop checks
// the error itself.
constexpr auto kTuple = asio::as_tuple(use_awaitable);

// Bytes read from the socket per turn: what one connection may make the session chew through before the
// others get their turn.
constexpr std::size_t kReadChunk = 16 * 1024;
// Bytes gathered from the session before a write.
constexpr std::size_t kWriteChunk = 256 * 1024;
// Pieces of a streamed body are asked for at most this large.
constexpr std::size_t kStreamPiece = 256 * 1024;
// SETTINGS entries accepted per frame, acknowledgements (SETTINGS and PING) queued at once, CONTINUATION frames
// per header block.
constexpr std::size_t kMaxSettingsEntries = 32;
constexpr std::size_t kMaxOutboundAck = 1000;
constexpr std::size_t kMaxContinuations = 8;
// The largest header block this side will encode for a reply.
constexpr std::size_t kMaxSendHeaderBlock = 64 * 1024;

spdlog::logger& log() {
  return logger("server");
}

// Headers that describe one HTTP/1.1 connection rather than the message; HTTP/2 forbids them.
bool hop_by_hop(std::string_view lower_name) {
  static constexpr std::string_view names[] = {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                                               "upgrade",    "te",         "http2-settings"};
  for (auto n : names)
    if (n == lower_name) return true;
  return false;
}

// Trims the text, then accepts only digits that fill all of it. " 12 " gives 12; "12a", "-1", ""
// and values past 2^64 give nullopt.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  text = trim(text);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// base64url without padding, as HTTP2-Settings carries it.
Result<std::string> decode_base64url(std::string_view text) {
  // Maps the url alphabet onto the standard one. Text that already holds '+', '/' or '=' is
  // refused, so only the url form passes.
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/' || c == '=')
      return Error("not base64url");
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  return base64_decode_strict(standard, true);
}

// A bucket of `burst` tokens refilled at `rate` per second.
class RateLimit {
 public:
  // The bucket starts full.
  RateLimit(double burst, double rate) : burst_(burst), rate_(rate), tokens_(burst), last_(Clock::now()) {}
  bool take() {
    const auto now = Clock::now();
    // Refills in proportion to the time elapsed, capped at burst. With burst 10, rate 2, 3 tokens
    // left and 1.5 s elapsed: min(10, 3 + 3) = 6.
    tokens_ = std::min(burst_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double burst_, rate_, tokens_;
  Clock::time_point last_;
};

}  // namespace

// Returns the trimmed HTTP2-Settings value only when all three headers are present, Upgrade lists
// h2c but not websocket, and Connection lists upgrade.
std::optional<std::string> h2c_offer(const ServerRequest& request) {
  auto upgrade = request.find(http::field::upgrade);
  auto settings = request.find("HTTP2-Settings");
  auto connection = request.find(http::field::connection);
  if (upgrade == request.end() || settings == request.end() || connection == request.end()) return std::nullopt;
  if (!header_has_token(upgrade->value(), "h2c") || header_has_token(upgrade->value(), "websocket"))
    return std::nullopt;
  if (!header_has_token(connection->value(), "upgrade")) return std::nullopt;
  return std::string(trim(settings->value()));
}

class Http2Connection::Impl : public std::enable_shared_from_this<Impl> {
 public:
  // Per-request state, kept in streams_ by id. It is shared so that a handler or pump still
  // holding it outlives its removal from the map when the stream closes.
  struct Stream {
    std::int32_t id = 0;
    ServerRequest request;
    std::string authority;
    std::size_t header_bytes = 0;
    bool headers_too_large = false;
    bool malformed = false;
    bool answered = false;  // a reply has been submitted (a refusal or the handler's)
    bool closed = false;
    HttpReply reply;
    std::size_t sent = 0;  // of a reply held whole
    // A streamed reply: the piece being sent and what the pump waits on.
    std::string piece;
    // Bytes of `piece` already copied into the session.
    std::size_t piece_sent = 0;
    // Set once the last piece has been fetched, so read_body can mark EOF after it.
    bool produced_all = false;
    // Records a wake that comes while the pump is not waiting, so it is not lost.
    bool pump_woken = false;
    // Only streamed replies get this timer; submit creates it before the pump starts.
    std::optional<asio::steady_timer> pump_wake;
  };

  Impl(asio::any_io_executor ex, std::shared_ptr<const Router> router, RequestGate gate, Http2Options options,
       std::string client_address)
      : ex_(ex),
        router_(std::move(router)),
        gate_(std::move(gate)),
        options_(options),
        client_address_(std::move(client_address)),
        socket_(ex),
        wake_(ex),
        watchdog_(ex),
        settings_rate_(options.settings_burst, options.settings_per_second),
        last_activity_(Clock::now()) {
    // The session keeps its own copy of the callbacks and options, so both are freed once it has
    // been made.
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Impl::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Impl::on_header);
    nghttp2_session_callbacks_set_on_invalid_header_callback(cbs, &Impl::on_invalid_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Impl::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Impl::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Impl::on_stream_close);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // The connection window is reopened by hand, so that request bodies held in memory stay within the budget.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_max_settings(opt, kMaxSettingsEntries);
    nghttp2_option_set_max_outbound_ack(opt, kMaxOutboundAck);
    nghttp2_option_set_stream_reset_rate_limit(opt, options_.reset_burst, options_.resets_per_second);
    nghttp2_option_set_max_continuations(opt, kMaxContinuations);
    nghttp2_option_set_max_send_header_block_length(opt, kMaxSendHeaderBlock);
    // `this` is the user_data that every callback casts back through self_of. If the session is
    // not made, session_ stays null and take_upgrade and run do nothing.
    nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
  }

  ~Impl() {
    if (session_) nghttp2_session_del(session_);
  }

  // Hands the decoded client settings to nghttp2's upgrade, which sets up stream 1. The HEAD flag
  // tells the session whether that reply will carry a body.
  Status take_upgrade(std::string_view settings, ServerRequest&& request) {
    if (!session_) return Error("no HTTP/2 session");
    auto payload = decode_base64url(settings);
    if (!payload) return Error("HTTP2-Settings is not base64url");
    const bool head = request.method() == http::verb::head;
    const int rv = nghttp2_session_upgrade2(session_, reinterpret_cast<const std::uint8_t*>(payload->data()),
                                            payload->size(), head ? 1 : 0, nullptr);
    if (rv != 0) return Error(std::string("HTTP2-Settings refused: ") + nghttp2_strerror(rv));
    auto st = std::make_shared<Stream>();
    st->id = 1;
    st->request = std::move(request);
    // The stream is parked in upgraded_ so that it is only checked and dispatched once run() has
    // the socket and the loops are starting.
    streams_[1] = st;
    upgraded_ = st;
    // Nothing more is sent until the client speaks HTTP/2: a client reads what follows the 101 into a buffer of
    // its own, and a whole reply arriving there at once can overflow it (curl's holds 32 KiB).
    hold_writes_ = true;
    return ok_status();
  }

  awaitable<void> run(std::shared_ptr<Impl> self, tcp::socket socket, std::string received) {
    socket_ = std::move(socket);
    if (!session_) co_return;
    // The settings advertised: push is off and the header list is capped at the same limit
    // count_field enforces.
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.initial_window},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kRequestHeaderLimit},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // Stream 0 is the connection, so its receive window is set to the same size as each stream's.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                          static_cast<std::int32_t>(options_.initial_window));
    if (auto st = std::exchange(upgraded_, nullptr)) {
      // The upgraded request is checked with a declared length of zero.
      if (auto refused = gate_.check_head(st->request, 0))
        submit(st, std::move(*refused));
      else
        dispatch(st);
    }
    // Bytes already read from the socket before this connection took over are fed before anything
    // new is read.
    if (!received.empty() && !feed(received.data(), received.size())) {
      stop();
      co_return;
    }
    using namespace asio::experimental::awaitable_operators;
    // Completes once all three loops have returned. Each returns when closed_ is set or stop()
    // wakes it.
    co_await (read_loop(self) && write_loop(self) && watch_loop(self));
  }

 private:
  static Impl& self_of(void* user_data) { return *static_cast<Impl*>(user_data); }

  std::shared_ptr<Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // ---- reading ----

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // Only request HEADERS open a Stream; trailers and other frames find the existing one.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Impl& c = self_of(user_data);
    auto st = std::make_shared<Stream>();
    st->id = frame->hd.stream_id;
    st->request.version(20);
    c.streams_[st->id] = std::move(st);
    return 0;
  }

  // Counts a field against the header limit; false once the block is over it (the rest is not kept).
  static bool count_field(Stream& st, std::size_t namelen, std::size_t valuelen) {
    // Each field costs name + value + 32, as in HPACK's entry size. A name of 4 and a value of 10
    // add 46.
    st.header_bytes += namelen + valuelen + 32;
    if (st.header_bytes > kRequestHeaderLimit) st.headers_too_large = true;
    return !st.headers_too_large;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Impl& c = self_of(user_data);
    auto st = c.find(frame->hd.stream_id);
    if (!st) return 0;
    // Once the block is over the limit, further fields are dropped and head_received answers with
    // header_too_large_reply.
    if (!count_field(*st, namelen, valuelen)) return 0;
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers: counted, not kept
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method")
      st->request.method_string(v);
    else if (n == ":path")
      st->request.target(v);
    else if (n == ":authority")
      st->authority = v;
    else if (!n.starts_with(':'))
      st->request.insert(n, v);
    return 0;
  }

  // A field that nghttp2 finds invalid (a forbidden character): the request is answered 400, as an HTTP/1.1
  // request with such a header is.
  static int on_invalid_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t*, std::size_t namelen,
                               const std::uint8_t*, std::size_t valuelen, std::uint8_t, void* user_data) {
    Impl& c = self_of(user_data);
    if (auto st = c.find(frame->hd.stream_id)) {
      count_field(*st, namelen, valuelen);
      st->malformed = true;
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    Impl& c = self_of(user_data);
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      // Only non-ACK SETTINGS draw on the rate limit. Once the bucket is empty the session sends
      // GOAWAY with ENHANCE_YOUR_CALM.
      if (!c.settings_rate_.take()) {
        log().warn("HTTP/2 peer {} sends SETTINGS too fast: connection ended", c.client_address_);
        nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
      }
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto st = c.find(frame->hd.stream_id);
    if (!st) return 0;
    // head_received may submit a refusal, which sets `answered` and so skips the dispatch below.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) c.head_received(st);
    // END_STREAM arrives either on the HEADERS of a bodiless request or on its last DATA frame.
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && !st->answered) c.dispatch(st);
    return 0;
  }

  void head_received(const std::shared_ptr<Stream>& st) {
    ServerRequest& r = st->request;
    // Checked in this order: header size, invalid fields, then the gate's rules.
    if (st->headers_too_large) return submit(st, header_too_large_reply());
    if (st->malformed) return submit(st, malformed_request_reply());
    // :authority becomes Host, so handlers see the same header an HTTP/1.1 request carries.
    if (!st->authority.empty()) r.set(http::field::host, st->authority);
    std::optional<std::uint64_t> length;
    // A Content-Length that does not parse reaches the gate as no length.
    if (auto cl = r.find(http::field::content_length); cl != r.end()) length = parse_length(cl->value());
    if (auto refused = gate_.check_head(r, length)) submit(st, std::move(*refused));
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user_data) {
    Impl& c = self_of(user_data);
    auto st = c.find(stream_id);
    // Data for an unknown or already answered stream is consumed at once and dropped, so the
    // windows still reopen.
    if (!st || st->answered) {
      nghttp2_session_consume(session, stream_id, len);
      return 0;
    }
    std::string& body = st->request.body();
    // Over the per-stream limit, the request is refused and what it had gathered is released.
    if (body.size() + len > c.gate_.body_limit) {
      nghttp2_session_consume(session, stream_id, len);
      c.release_body(*st);
      c.submit(st, body_too_long_reply());
      return 0;
    }
    body.append(reinterpret_cast<const char*>(data), len);
    c.held_ += len;
    nghttp2_session_consume_stream(session, stream_id, len);
    // The stream window always reopens, but the connection window only while the bytes held by all
    // streams stay within body_budget. Otherwise they accrue in owed_. With a 1 MiB budget, 1008
    // KiB held and a 32 KiB chunk arriving, held reaches 1040 KiB and all 32 KiB become owed.
    if (c.held_ <= c.options_.body_budget)
      nghttp2_session_consume_connection(session, len);
    else
      c.owed_ += len;
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    Impl& c = self_of(user_data);
    auto st = c.find(stream_id);
    if (!st) return 0;
    st->closed = true;
    c.release_body(*st);
    wake_pump(*st);
    // `closed` is set before erasure, so a handler or pump still holding the Stream sees it and
    // stops.
    c.streams_.erase(stream_id);
    return 0;
  }

  // Lets go of a request body and reopens the connection window that the budget held shut.
  void release_body(Stream& st) {
    std::string& body = st.request.body();
    // min keeps held_ from wrapping below zero.
    held_ -= std::min(held_, body.size());
    std::string().swap(body);
    // Everything owed is given back in one go once held_ is within the budget. wake() lets the
    // writer send the window update.
    if (owed_ > 0 && held_ <= options_.body_budget && session_) {
      nghttp2_session_consume_connection(session_, owed_);
      owed_ = 0;
      wake();
    }
  }

  // Bytes from the socket into the session; false when the connection must end.
  bool feed(const char* data, std::size_t n) {
    // Any bytes received mean the client now speaks HTTP/2, so writes held after an upgrade
    // resume.
    hold_writes_ = false;
    const auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), n);
    if (rv < 0) {
      log().debug("HTTP/2 connection from {} ended: {}", client_address_, nghttp2_strerror(static_cast<int>(rv)));
      return false;
    }
    wake();
    return true;
  }

  awaitable<void> read_loop(std::shared_ptr<Impl> self) {
    std::array<char, kReadChunk> buf;
    // Stops once the session no longer wants to read, for example after GOAWAY.
    while (!closed_ && nghttp2_session_want_read(session_)) {
      auto reading = socket_.async_read_some(asio::buffer(buf), kTuple);
      auto [ec, n] = co_await std::move(reading);
      if (ec || closed_) {
        stop();
        co_return;
      }
      last_activity_ = Clock::now();
      if (!feed(buf.data(), n)) {
        stop();
        co_return;
      }
    }
    wake();  // the session is done reading: the writer sends what is left and ends
  }

  // ---- handlers and replies ----

  void dispatch(const std::shared_ptr<Stream>& st) {
    // Set before the handler starts, so no refusal is submitted on top of its reply.
    st->answered = true;  // from here the handler's reply is the answer
    ++working_;
    // shared_from_this keeps Impl alive while the handler runs, even after the connection has
    // ended.
    asio::co_spawn(ex_, handle(shared_from_this(), st), asio::detached);
  }

  awaitable<void> handle(std::shared_ptr<Impl> self, std::shared_ptr<Stream> st) {
    auto answering = answer_request(*router_, st->request, client_address_);
    HttpReply reply = co_await std::move(answering);
    --working_;
    last_activity_ = Clock::now();
    // The body is released as soon as the handler is done, reopening the window it held.
    release_body(*st);
    if (st->closed || closed_) co_return;
    // An upgrade reply cannot be carried over HTTP/2, so it becomes a 400.
    if (reply.upgrade) reply = text_reply(http::status::bad_request, "WebSocket upgrades need HTTP/1.1");
    submit(st, std::move(reply));
  }

  // The data provider's read callback. A whole reply is copied from `sent` onward; a streamed one
  // is copied from the current piece, and the stream is deferred when no bytes are ready.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    Stream& st = *static_cast<Stream*>(source->ptr);
    if (!st.reply.streamed_body) {
      const std::string_view payload = st.reply.payload();
      // With a payload of 100, 60 sent and room for 16384: n = 40, `sent` becomes 100 and EOF is
      // set.
      const std::size_t n = std::min(length, payload.size() - st.sent);
      std::memcpy(buf, payload.data() + st.sent, n);
      st.sent += n;
      if (st.sent == payload.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    const std::size_t n = std::min(length, st.piece.size() - st.piece_sent);
    if (n == 0 && !st.produced_all) {
      wake_pump(st);
      // The stream stays parked until the pump calls resume_data with the next piece.
      return NGHTTP2_ERR_DEFERRED;
    }
    std::memcpy(buf, st.piece.data() + st.piece_sent, n);
    st.piece_sent += n;
    if (st.piece_sent == st.piece.size()) {
      if (st.produced_all)
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      else
        wake_pump(st);  // the next piece is fetched while this one goes out
    }
    return static_cast<ssize_t>(n);
  }

  void submit(const std::shared_ptr<Stream>& st, HttpReply reply) {
    st->answered = true;
    st->reply = std::move(reply);
    const HttpReply& r = st->reply;
    const bool head = st->request.method() == http::verb::head;
    const unsigned code = static_cast<unsigned>(r.status);
    const std::uint64_t length = r.streamed_body ? r.streamed_body->length() : r.payload().size();

    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(code));
    for (const auto& f : r.headers) {
      std::string name = ascii_lower(f.name_string());
      // Any Content-Length the handler set is dropped and recomputed from the body below, so the
      // header always matches it.
      if (hop_by_hop(name) || name == "content-length") continue;
      fields.emplace_back(std::move(name), std::string(f.value()));
    }
    // No Content-Length on 1xx, 204 or 304. A HEAD reply still carries the body's length while
    // sending no body.
    if (code >= 200 && code != 204 && code != 304) fields.emplace_back("content-length", std::to_string(length));
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    // The name/value pairs point into `fields`, which stays alive across the submit call.
    for (auto& [n, v] : fields)
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});

    const bool body = !head && length > 0;
    nghttp2_data_provider provider{};
    // read_body reaches the Stream through this raw pointer.
    provider.source.ptr = st.get();
    provider.read_callback = &Impl::read_body;
    const int rv = nghttp2_submit_response(session_, st->id, nva.data(), nva.size(), body ? &provider : nullptr);
    last_activity_ = Clock::now();
    if (rv != 0) {
      log().debug("HTTP/2 reply on stream {} not sent: {}", st->id, nghttp2_strerror(rv));
      return;
    }
    if (body && r.streamed_body) {
      // The timer exists before the pump starts, so a wake_pump from read_body can cancel its
      // wait.
      st->pump_wake.emplace(ex_);
      asio::co_spawn(ex_, pump(shared_from_this(), st), asio::detached);
    }
    wake();
  }

  static void wake_pump(Stream& st) {
    st.pump_woken = true;
    if (st.pump_wake) st.pump_wake->cancel();
  }

  // Pulls a streamed reply from its source one piece ahead of what the peer has taken: the next piece is asked
  // for only once the one before has gone into the session, so flow control paces the source.
  awaitable<void> pump(std::shared_ptr<Impl> self, std::shared_ptr<Stream> st) {
    std::shared_ptr<BodySource> source = st->reply.streamed_body;
    const std::uint64_t length = source->length();
    std::uint64_t produced = 0;
    while (produced < length) {
      // Waits while the current piece still has unsent bytes. The piece starts empty, so the first
      // fetch is immediate.
      while (st->piece_sent < st->piece.size() && !st->closed && !closed_) {
        if (!st->pump_woken) {
          // A wait with no deadline: only a cancel from wake_pump or stop ends it.
          st->pump_wake->expires_at(Clock::time_point::max());
          auto waiting = st->pump_wake->async_wait(kTuple);
          co_await std::move(waiting);
        }
        st->pump_woken = false;
      }
      if (st->closed || closed_) co_return;
      ++working_;
      auto producing = source->next(static_cast<std::size_t>(std::min<std::uint64_t>(kStreamPiece, length - produced)));
      Result<std::string> piece = co_await std::move(producing);
      --working_;
      last_activity_ = Clock::now();
      if (st->closed || closed_) co_return;
      // Content-Length has already gone out, so an error, an empty piece or an oversized piece can
      // only end the stream with RST_STREAM.
      if (!piece || piece->empty() || piece->size() > length - produced) {
        // The head has promised a length that can no longer be kept: the stream ends short, by a reset.
        log().debug("streamed reply on stream {} failed: {}", st->id,
                    piece ? std::string("the body ended before its announced length") : piece.error().message);
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
        wake();
        co_return;
      }
      produced += piece->size();
      st->piece = std::move(*piece);
      st->piece_sent = 0;
      st->produced_all = produced == length;
      // Undoes the deferral that read_body returned, so the session asks for data again.
      nghttp2_session_resume_data(session_, st->id);
      wake();
    }
  }

  // ---- writing, time limits, the end ----

  void wake() {
    // The flag covers a wake that comes while the writer is mid-write rather than waiting on the
    // timer.
    wake_pending_ = true;
    wake_.cancel();
  }

  awaitable<void> write_loop(std::shared_ptr<Impl> self) {
    std::string out;
    for (;;) {
      if (closed_) co_return;
      out.clear();
      // Gathers frames up to about kWriteChunk before one socket write; the last chunk may
      // overshoot it. While hold_writes_ is set, everything stays inside the session.
      while (!hold_writes_ && out.size() < kWriteChunk) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          log().debug("HTTP/2 connection from {} ended: {}", client_address_, nghttp2_strerror(static_cast<int>(n)));
          stop();
          co_return;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!out.empty()) {
        writing_ = true;
        write_started_ = Clock::now();
        auto writing = asio::async_write(socket_, asio::buffer(out), kTuple);
        auto [ec, n] = co_await std::move(writing);
        writing_ = false;
        if (ec || closed_) {
          stop();
          co_return;
        }
        last_activity_ = Clock::now();
        continue;
      }
      // Nothing left to send and the session wants neither to read nor to write.
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        stop();  // GOAWAY sent or received and every stream done
        co_return;
      }
      if (!wake_pending_) {
        wake_.expires_at(Clock::time_point::max());
        auto waiting = wake_.async_wait(kTuple);
        co_await std::move(waiting);
      }
      wake_pending_ = false;
    }
  }

  // Ends a connection that has sat idle, whose peer stopped moving bytes while streams wait on it, or whose write
  // has stalled.
  awaitable<void> watch_loop(std::shared_ptr<Impl> self) {
    // io bounds one write, the closing phase after an idle GOAWAY, and open streams with no
    // progress; idle applies only while no stream is open.
    const auto io = std::chrono::duration_cast<Clock::duration>(options_.io_timeout);
    const auto idle = std::chrono::duration_cast<Clock::duration>(options_.idle_timeout);
    while (!closed_) {
      const auto now = Clock::now();
      // A write stuck longer than io, or an idle GOAWAY sent more than io ago, ends the
      // connection.
      if ((writing_ && now >= write_started_ + io) || (closing_since_ && now >= *closing_since_ + io)) {
        log().debug("HTTP/2 connection from {} timed out", client_address_);
        stop();
        co_return;
      }
      auto next = now + io;
      if (writing_) next = std::min(next, write_started_ + io);
      if (closing_since_) {
        next = std::min(next, *closing_since_ + io);
      } else if (streams_.empty()) {
        // With idle = 60 s, a connection quiet since t gets a GOAWAY at t+60; if it is still open
        // io later, the check above ends it.
        if (now >= last_activity_ + idle) {
          // Idle: a GOAWAY tells the peer not to start anything more here, then the connection ends.
          closing_since_ = now;
          nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
          wake();
          continue;
        }
        next = std::min(next, last_activity_ + idle);
      } else if (working_ == 0) {
        if (now >= last_activity_ + io) {
          log().debug("HTTP/2 connection from {} stalled with open streams", client_address_);
          stop();
          co_return;
        }
        next = std::min(next, last_activity_ + io);
      }
      // Sleeps until the earliest deadline, at most io from now, then checks again.
      watchdog_.expires_at(next);
      auto waiting = watchdog_.async_wait(kTuple);
      co_await std::move(waiting);
    }
  }

  void stop() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    // Closing the socket makes pending reads and writes complete with an error; the loops then see
    // closed_ and return.
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    wake_.cancel();
    watchdog_.cancel();
    // Wakes every pump so it sees closed_ and returns.
    for (auto& [id, st] : streams_) wake_pump(*st);
  }

  asio::any_io_executor ex_;
  std::shared_ptr<const Router> router_;
  RequestGate gate_;
  Http2Options options_;
  std::string client_address_;
  tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::shared_ptr<Stream> upgraded_;  // stream 1 of an h2c upgrade, until run() starts it
  asio::steady_timer wake_;           // the writer waits here for something to send
  bool wake_pending_ = false;
  bool hold_writes_ = false;  // an upgraded connection whose client has not spoken HTTP/2 yet
  asio::steady_timer watchdog_;
  RateLimit settings_rate_;
  std::size_t held_ = 0;     // request body bytes held by all streams
  std::size_t owed_ = 0;     // received bytes not yet given back to the connection window
  std::size_t working_ = 0;  // handlers running and streamed sources producing
  bool writing_ = false;
  bool closed_ = false;
  Clock::time_point write_started_;
  Clock::time_point last_activity_;
  std::optional<Clock::time_point> closing_since_;
};

// Impl is shared, so the coroutines and callbacks can keep it alive on their own.
Http2Connection::Http2Connection(asio::any_io_executor ex, std::shared_ptr<const Router> router, RequestGate gate,
                                 Http2Options options, std::string client_address)
    : impl_(std::make_shared<Impl>(ex, std::move(router), std::move(gate), options, std::move(client_address))) {}

Http2Connection::~Http2Connection() = default;

Status Http2Connection::take_upgrade(std::string_view settings, ServerRequest&& request) {
  return impl_->take_upgrade(settings, std::move(request));
}

awaitable<void> Http2Connection::run(tcp::socket socket, std::string received) {
  // impl_ is passed as `self`, which keeps Impl alive for as long as run's loops are running.
  auto running = impl_->run(impl_, std::move(socket), std::move(received));
  co_await std::move(running);
}

}  // namespace pelmox
