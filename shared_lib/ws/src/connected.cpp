// The connected state of the client: one connection, run by three tasks on the client's strand
// and one beside it.
//
// - The writer is the state's own task. It writes one thing at a time, in the order replies,
//   overdue messages (first sent first), new messages, and gathers whatever is due meanwhile
//   into one write below the websocket layer. When nothing is due it waits on one signal. A
//   batch not sent within the heartbeat time-out ends the connection (the batching stream's
//   write time-out).
// - The reader reads and decodes every frame, settles acknowledgements as they arrive and hands
//   new messages and acknowledgements to the handling task, in order; it waits only when what it
//   handed over and the replies pile up.
// - The handling task, on a strand of its own, hands them to the owner one at a time while the
//   reader reads on, and gives each batch's acknowledgements back to the client's strand once the
//   batch is handled.
// - The ticker sleeps on the client's clock until the heartbeat, ping or acknowledgement
//   deadline: a lost heartbeat ends the connection, a ping is queued, an overdue message wakes
//   the writer.
//
// The connection ends when any of them ends it; the reader, the handling task (once it has
// handled what the reader gave it) and the ticker are joined before the state is left, so no
// task of a connection outlives it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <openssl/ssl.h>

#include <vector>

#include "connection.hpp"
#include "platform/log/outside.hpp"

namespace shared_lib::ws::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = platform::runtime::Clock;

// Frames are gathered into one write until it holds this many bytes.
constexpr std::size_t kMaxBatchBytes = 32 * 1024;
// While more is waiting to be read, the frames of a burst are handled on before their replies go
// out and the owner hears of them, but never more than this many.
constexpr std::size_t kFramesPerBurst = 32;

// Every frame read is a sign of life.
void note_read(Context& ctx, Connection& conn) {
  conn.note_read(ctx.clock().now() + std::chrono::milliseconds(ctx.config.heartbeat_timeout));
  set_last_heartbeat(ctx);
}

// ---- The reader ---------------------------------------------------------------------------

// Every frame read so far has gone to the handling task, and nothing more is waiting to be read
// (or the burst is long enough): the replies of what is handled become due, and the owner hears
// of the burst once its frames are handled.
void burst_read(Connection& conn) {
  conn.burst_read();
  conn.handling()->push(Handling{Handling::Kind::BurstEnd, {}, {}});
}

// Bytes are waiting in the TLS layer or the socket: the next read will not wait. A peer writes
// each frame in a record of its own, so one read below gives one frame of a burst.
bool more_to_read(Connection& conn) {
  auto& tls = conn.stream().next_layer().next_layer();
  if (SSL_pending(tls.native_handle()) > 0) return true;
  boost::system::error_code ec;
  const std::size_t waiting = beast::get_lowest_layer(conn.stream()).socket().available(ec);
  return !ec && waiting > 0;
}

// Before each read below the websocket layer: the end of a burst, unless more is already
// waiting and the burst is still short.
void before_read_below(Connection& conn) {
  if (conn.frames_unreported() == 0) return;
  if (conn.frames_unreported() < kFramesPerBurst && more_to_read(conn)) return;
  burst_read(conn);
}

// Takes one text frame: answers "ping", settles an acknowledgement at once and hands it to the
// handling task for the owner, hands a new message to the handling task with its
// acknowledgement, and a repeated one with its acknowledgement alone. `text` is the reader's
// buffer.
void take_text(Context& ctx, Connection& conn, std::string_view text) {
  auto& log = platform::log::get(kLogConnected);
  if (text == "ping") {
    conn.reply_after_reads(Reply{Reply::Kind::Pong, "pong"});
    return;
  }
  if (text == "pong") return;
  Decoded decoded = ctx.link->decode(text);
  if (decoded.kind == Decoded::Kind::Error) {
    platform::log::limited().log(log, spdlog::level::err, "undecodable message", "Failed to deserialize message: {}",
                                 platform::log::peer_text(decoded.error));
    return;
  }
  if (decoded.id.size() > kMaxIdBytes) {
    platform::log::limited().log(log, spdlog::level::err, "overlong message id",
                                 "Failed to deserialize message: id longer than {} bytes", kMaxIdBytes);
    return;
  }
  if (decoded.kind == Decoded::Kind::Ack) {
    ctx.unacked.remove(decoded.id);
    ctx.count_unacked();
    if (ctx.unacked.empty()) conn.acks_settled();
    conn.count_frame();
    conn.handling()->push(Handling{Handling::Kind::Ack, std::move(decoded), {}});
    return;
  }
  std::string reply = serialize(Outgoing<int>{OutgoingAck{decoded.id}});
  const bool repeat = ctx.received_ids.insert(decoded.id);
  conn.count_frame();
  if (repeat) {
    conn.handling()->push(Handling{Handling::Kind::Repeat, {}, std::move(reply)});
  } else {
    conn.handling()->push(Handling{Handling::Kind::Message, std::move(decoded), std::move(reply)});
  }
}

// Reads every frame until the connection ends, then lets the handling task finish what it was
// given.
asio::awaitable<void> reader(std::shared_ptr<Context> ctx, std::shared_ptr<Connection> conn) {
  auto& log = platform::log::get(kLogConnected);
  beast::flat_buffer buffer;
  try {
    while (!conn->closed()) {
      buffer.clear();
      boost::system::error_code ec;
      co_await conn->stream().async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (conn->closed()) break;
      note_read(*ctx, *conn);
      if (ec == websocket::error::closed) {
        const auto& reason = conn->stream().reason();
        log.debug("Received close frame: code {}, reason {}", static_cast<unsigned>(reason.code),
                  platform::log::peer_text(std::string_view(reason.reason.data(), reason.reason.size())));
        conn->end(Connecting{conn->url()});
        break;
      }
      if (ec) {
        log.error("WebSocket stream error: {}", ec.message());
        conn->end(Connecting{conn->url()});
        break;
      }
      if (!conn->stream().got_text()) {
        platform::log::limited().log(log, spdlog::level::err, "binary message",
                                     "Unexpected kind of message: binary message ({} bytes)", buffer.size());
        continue;
      }
      const auto frame = buffer.cdata();
      take_text(*ctx, *conn, std::string_view(static_cast<const char*>(frame.data()), frame.size()));
      conn->count_read();
      while (conn->replies_full()) {
        burst_read(*conn);
        auto room = conn->wait_for_room();
        co_await std::move(room);
      }
    }
  } catch (...) {
    conn->fail(std::current_exception());
  }
  burst_read(*conn);
  conn->handling()->close();
  conn->task_finished();
}

// ---- The handling task --------------------------------------------------------------------

// Hands what the reader took to the owner, in order, a batch at a time: everything waiting when
// the task looks. Each batch's acknowledgements go back to the client's strand in one step, after
// the batch's last message is handled; the owner hears of a burst once per batch. A handler's
// exception ends the connection, leaving the rest unhandled; the connected state rethrows it.
asio::awaitable<void> handle_frames(std::shared_ptr<Context> ctx, std::shared_ptr<Connection> conn,
                                    asio::any_io_executor client_strand) {
  auto queue = conn->handling();
  std::vector<Handling> batch;
  std::vector<Reply> replies;
  std::size_t frames = 0;
  auto hand_back = [&] {
    if (frames == 0 && replies.empty()) return;
    asio::post(client_strand, [conn, frames, done = std::move(replies)]() mutable { conn->frames_handled(frames, done); });
    replies = {};
    frames = 0;
  };
  std::exception_ptr failure;
  try {
    for (;;) {
      auto taking = queue->take(batch);
      if (!co_await std::move(taking)) break;
      bool burst_ended = false;
      for (auto& item : batch) {
        switch (item.kind) {
          case Handling::Kind::BurstEnd: burst_ended = true; continue;
          case Handling::Kind::Ack: {
            auto acking = ctx->link->on_ack(std::move(item.decoded.id), item.decoded.success);
            co_await std::move(acking);
            break;
          }
          case Handling::Kind::Message: {
            auto handling = ctx->link->on_message(std::move(item.decoded));
            co_await std::move(handling);
            replies.push_back(Reply{Reply::Kind::Ack, std::move(item.reply)});
            break;
          }
          case Handling::Kind::Repeat: replies.push_back(Reply{Reply::Kind::Ack, std::move(item.reply)}); break;
        }
        ++frames;
      }
      batch.clear();
      if (burst_ended) ctx->link->on_frames_handled();
      hand_back();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) queue->close(true);
  ctx->link->on_frames_handled();
  hand_back();
  asio::post(client_strand, [conn, failure] {
    if (failure) conn->fail(failure);
    conn->task_finished();
  });
}

// ---- The ticker ---------------------------------------------------------------------------

// Sleeps until the connection's earliest deadline and acts on it (Connection::tick); a new
// target wakes it early. On the client's cancellation it wakes the writer, which closes.
asio::awaitable<void> keep_deadlines(Connection& conn, Clock& clock, const platform::runtime::CancellationToken& cancel,
                                    std::chrono::milliseconds ping_interval) {
  while (!conn.closed()) {
    auto cancelled = cancel.cancelled();
    auto sleeping = clock.sleep_until(conn.ticker_target());
    auto retargeted = conn.ticker_retargeted();
    // The first to complete cancels the others.
    auto woken = co_await (std::move(cancelled) || std::move(sleeping) || std::move(retargeted));
    if (conn.closed()) co_return;
    if (woken.index() == 0) {
      conn.wake_writer();
      co_return;
    }
    if (woken.index() == 2) continue;  // a new target
    if (conn.tick(clock.now(), ping_interval) == Connection::Tick::HeartbeatLost) {
      platform::log::get(kLogConnected).error("Heartbeat timeout");
      conn.end(Connecting{conn.url()});
      co_return;
    }
  }
}

asio::awaitable<void> ticker(std::shared_ptr<Connection> conn, std::shared_ptr<Clock> clock,
                             platform::runtime::CancellationToken cancel, std::chrono::milliseconds ping_interval) {
  try {
    auto keeping = keep_deadlines(*conn, *clock, cancel, ping_interval);
    co_await std::move(keeping);
  } catch (...) {
    conn->fail(std::current_exception());
  }
  conn->task_finished();
}

// ---- The writer ---------------------------------------------------------------------------

// What the writer does next: a reply, an overdue message, a new message, or nothing.
struct WriteJob {
  enum class Kind { None, Reply, Resend, Send } kind = Kind::None;
  Reply::Kind reply_kind = Reply::Kind::Ack;
  std::string reply_text;
  std::string id;
  std::uint64_t seq = 0;
  std::shared_ptr<const std::string> text;
};

// The writer's own state across its batches.
struct WriterState {
  bool queue_ended = false;  // every sender is gone and the queue is empty
  bool resending = false;    // the overdue messages being written were announced
};

WriteJob next_job(Context& ctx, Connection& conn, WriterState& writer) {
  WriteJob job;
  if (auto r = conn.take_reply()) {
    job.kind = WriteJob::Kind::Reply;
    job.reply_kind = r->kind;
    job.reply_text = std::move(r->text);
    return job;
  }
  const auto now = ctx.clock().now();
  if (const auto* due = ctx.unacked.next_due(now)) {
    if (!writer.resending) {
      platform::log::get(kLogConnected).debug("Sending {} unacked message(s)", ctx.unacked.due_count());
      writer.resending = true;
    }
    job.kind = WriteJob::Kind::Resend;
    job.id = due->id;
    job.seq = due->seq;
    job.text = due->text;
    return job;
  }
  writer.resending = false;
  if (ctx.outbound.empty()) ctx.core->take_all(ctx.outbound, writer.queue_ended);
  if (!ctx.outbound.empty()) {
    Outbound m = std::move(ctx.outbound.front());
    ctx.outbound.pop_front();
    job.kind = WriteJob::Kind::Send;
    job.id = m.id;
    const auto& added = ctx.unacked.add(m.id, std::move(m.text));
    job.seq = added.seq;
    job.text = added.text;
    ctx.count_unacked();
    return job;
  }
  return job;
}

struct WriteFailure {
  std::size_t job;  // the first job of the batch that did not go out
  std::string message;
};

// Writes `first` and whatever else is due meanwhile, in the order next_job() gives it, framed one
// by one and sent with one write below the websocket layer; `sent` gets every job written. A
// batch not sent within the heartbeat time-out drops the connection (the stream's write
// time-out). A message written here is not due again before its deadline is renewed.
asio::awaitable<std::optional<WriteFailure>> write_batch(Context& ctx, Connection& conn, WriteJob first,
                                                         std::vector<WriteJob>& sent, WriterState& writer) {
  auto& layer = conn.stream().next_layer();
  boost::system::error_code ec;
  conn.stream().text(true);
  layer.begin_batch();
  WriteJob job = std::move(first);
  for (;;) {
    const std::string& text = job.kind == WriteJob::Kind::Reply ? job.reply_text : *job.text;
    co_await conn.stream().async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (job.kind == WriteJob::Kind::Resend) ctx.unacked.renew(job.seq, Clock::time_point::max());
    sent.push_back(std::move(job));
    if (ec || layer.gathered() >= kMaxBatchBytes || conn.ending()) break;
    job = next_job(ctx, conn, writer);
    if (job.kind == WriteJob::Kind::None) break;
  }
  const std::size_t framed = ec ? sent.size() - 1 : sent.size();
  const auto flushed = co_await layer.flush(asio::use_awaitable);
  if (flushed == beast::error::timeout) co_return WriteFailure{0, "write timed out"};
  if (flushed) co_return WriteFailure{0, flushed.message()};
  if (ec) co_return WriteFailure{framed, ec.message()};
  co_return std::nullopt;
}

void log_write_failure(const WriteJob& job, const std::string& failed) {
  auto& log = platform::log::get(kLogConnected);
  switch (job.kind) {
    case WriteJob::Kind::Reply:
      if (job.reply_kind == Reply::Kind::Pong) log.error("Failed to send pong: {}", failed);
      else if (job.reply_kind == Reply::Kind::Ping) log.error("Failed to send ping: {}", failed);
      else log.error("Failed to send message: {}", failed);
      break;
    case WriteJob::Kind::Resend: log.error("Failed to send: {}", failed); break;
    default: log.error("Failed to send message: {}", failed); break;
  }
}

// A close frame with the normal code; the socket is closed if the peer has not answered within
// a second.
asio::awaitable<void> close_normally(Connection& conn) {
  boost::system::error_code ec;
  asio::steady_timer guard(co_await asio::this_coro::executor, std::chrono::seconds(1));
  auto finished = std::make_shared<bool>(false);
  guard.async_wait([&conn, finished](boost::system::error_code e) {
    if (!e && !*finished) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(conn.stream()).socket().close(ignored);
    }
  });
  co_await conn.stream().async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  *finished = true;
  guard.cancel();
  if (ec) platform::log::get(kLogConnected).error("Failed to send close frame: {}", ec.message());
}

// The writer: when a batch is sent, renews each of its messages' deadlines to one time-out after
// the batch began. Returns what comes next, or none when the reader or the ticker ended the
// connection (their cause then counts).
asio::awaitable<Outcome> write_loop(Context& ctx, Connection& conn) {
  auto& log = platform::log::get(kLogConnected);
  WriterState writer;
  for (;;) {
    if (conn.ending()) co_return std::nullopt;
    if (ctx.core->cancel.is_cancelled()) {
      co_await close_normally(conn);
      co_return Closed{};
    }
    writer.queue_ended = false;
    WriteJob job = next_job(ctx, conn, writer);
    if (job.kind == WriteJob::Kind::None) {
      if (writer.queue_ended) {
        if (!ctx.core->cancel.is_cancelled()) log.error("Outbound message channel closed before cancellation");
        co_return Closed{};
      }
      conn.await_ack_deadline(ctx.unacked.next_deadline(ctx.clock().now()));
      auto waiting = conn.wait_for_work();
      co_await std::move(waiting);
      continue;
    }
    // Deadlines count from the start of the write: the peer may read the message before the
    // write completes here, and a deadline taken then would lie later than the peer saw it.
    const auto due = ctx.clock().now() + std::chrono::milliseconds(ctx.config.ack_timeout);
    std::vector<WriteJob> sent;
    auto failed = co_await write_batch(ctx, conn, std::move(job), sent, writer);
    if (failed) {
      if (conn.ending()) co_return std::nullopt;
      log_write_failure(sent[failed->job], failed->message);
      co_return Connecting{conn.url()};
    }
    for (const auto& done : sent)
      if (done.kind != WriteJob::Kind::Reply) ctx.unacked.renew(done.seq, due);
  }
}

// Hooks the stream to the client, sets the first deadlines and starts the reader and the ticker.
void start_parties(const std::shared_ptr<Context>& ctx, const std::shared_ptr<Connection>& conn) {
  auto& stream = conn->stream();
  // Called inside the reader's read, which holds the context.
  stream.control_callback([weak = std::weak_ptr<Connection>(conn), raw_ctx = ctx.get()](
                              websocket::frame_type kind, beast::string_view payload) {
    auto c = weak.lock();
    if (!c || c->closed()) return;
    note_read(*raw_ctx, *c);
    if (kind == websocket::frame_type::close) return;
    platform::log::limited().log(platform::log::get(kLogConnected), spdlog::level::err, "control frame",
                                 "Unexpected kind of message: {} frame ({} bytes)",
                                 kind == websocket::frame_type::ping ? "ping" : "pong", payload.size());
  });
  stream.next_layer().on_read_below([raw = conn.get()] { before_read_below(*raw); });
  stream.next_layer().set_write_timeout(std::chrono::milliseconds(ctx->config.heartbeat_timeout));

  const auto now = ctx->clock().now();
  conn->start_deadlines(now + std::chrono::milliseconds(ctx->config.ping_interval),
                        now + std::chrono::milliseconds(ctx->config.heartbeat_timeout),
                        ctx->unacked.next_deadline(now));
  auto ex = stream.get_executor();
  conn->tasks_started(3);
  asio::co_spawn(ctx->handling_strand, handle_frames(ctx, conn, ex), asio::detached);
  asio::co_spawn(ex, reader(ctx, conn), asio::detached);
  asio::co_spawn(ex,
                 ticker(conn, ctx->options.clock, ctx->core->cancel, std::chrono::milliseconds(ctx->config.ping_interval)),
                 asio::detached);
}

}  // namespace

asio::awaitable<Outcome> run_connected(std::shared_ptr<Context> ctx, std::shared_ptr<Connection> conn) {
  update_status(*ctx, WsStatus::Connected);
  // What the last connection sent and was not acknowledged goes out first, in order.
  ctx->unacked.all_due();
  start_parties(ctx, conn);
  Outcome result;
  try {
    auto writing = write_loop(*ctx, *conn);
    result = co_await std::move(writing);
  } catch (...) {
    conn->fail(std::current_exception());
  }
  conn->shut();
  auto joined = conn->tasks_joined();
  co_await std::move(joined);
  co_return conn->settle(std::move(result));
}

}  // namespace shared_lib::ws::detail
