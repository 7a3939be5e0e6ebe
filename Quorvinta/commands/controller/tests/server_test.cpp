// The controller server over 127.0.0.1: connections named and served in order, refusals,
// broadcasts, slow and silent peers. Port 0 and short times through ControllerOptions; clients
// are in-process Beast websockets and raw sockets whose reads carry a receive deadline.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "platform/runtime/oneshot.hpp"

using namespace controller_testing;

TEST(ControllerConnections, ClientsAreNamedInOrderAndServedRequestByRequest) {
  LogLines logs;
  Server server;
  ASSERT_TRUE(server.server);
  {
    // The inner scope ends this client by destroying it: its socket closes without a websocket
    // close frame, unlike the second client's below.
    Client first(server.port());
    ASSERT_TRUE(first.open()) << first.ec.message();
    EXPECT_EQ(first.ask(R"({"action":"one"})"), reply("success", "one"));
  }
  // Waiting here keeps the two connections apart, so the log lines of client_1 and client_2 come
  // in a known order.
  ASSERT_TRUE(wait_until([&] { return logs.count("Controller connection closed: client_1") == 1; }));
  Client second(server.port());
  ASSERT_TRUE(second.open());
  ASSERT_TRUE(wait_until([&] { return logs.count("New controller connection established: client_2") == 1; }));
  // Back to back: answered in the order sent; bad frames answered and the connection kept.
  struct Case {
    std::string frame;
    std::string expected;
  };
  // The frames that fail cover a missing action, text that is not JSON, two values in one frame
  // and params nested 10,000 deep. The array form is accepted: its first element is the action,
  // its second the params, so ["pair",null] is answered like {"action":"pair"}.
  const std::vector<Case> cases = {
      {R"({"action":"a"})", reply("success", "a")},
      {"{}", reply("error", "Invalid message format")},
      {"not json", reply("error", "Invalid message format")},
      {R"({"action":"a"} {"action":"b"})", reply("error", "Invalid message format")},
      {R"(["pair",null])", reply("success", "pair")},
      {R"({"action":"x","params":)" + std::string(10000, '[') + std::string(10000, ']') + "}",
       reply("error", "Invalid message format")},
  };
  // The frames are all sent before the first answer is read, so the answers can match only if the
  // server keeps the order of the requests.
  for (const auto& c : cases) second.send(c.frame);
  second.send(R"({"action":"binary"})", true);  // no reply
  second.send(R"({"action":"last"})");
  for (const auto& c : cases) EXPECT_EQ(second.next(), c.expected) << c.frame.substr(0, 40);
  // This also shows that the binary frame got no answer: one would have arrived here, ahead of the
  // answer to "last".
  EXPECT_EQ(second.next(), reply("success", "last"));
  // A close frame ends the connection without an error line.
  second.ws.close(websocket::close_code::normal);
  ASSERT_TRUE(wait_until([&] { return logs.count("Controller connection closed: client_2") == 1; }));
  EXPECT_EQ(logs.count("WebSocket error for client_2"), 0) << logs.all();
  // Nothing of the frames' texts reaches the log.
  EXPECT_EQ(logs.count("not json"), 0);
  // The server takes note of the close on its own threads, so the count is waited for rather than
  // read once.
  ASSERT_TRUE(wait_until([&] { return server.server->registered() == 0; }));
}

TEST(ControllerConnections, PlainHttpIsAnsweredAndNeverRegistered) {
  LogLines logs;
  Server server;
  asio::io_context io;
  // A raw socket, since a websocket client would ask for the upgrade that this request must lack.
  auto socket = connect_raw(io, server.port());
  asio::write(socket, asio::buffer(std::string("GET /?token=secret-query HTTP/1.1\r\nHost: x\r\n\r\n")));
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  boost::system::error_code ec;
  http::read(socket, buffer, response, ec);
  // 426 is Upgrade Required. On a failed read the status would not match, and the error's message
  // is printed with it.
  EXPECT_EQ(response.result_int(), 426u) << ec.message();
  // The answer can reach the client before the server writes its lines, so the counts below are
  // taken after this wait.
  ASSERT_TRUE(wait_until([&] { return logs.count("Error handling connection: ") == 1; }));
  // The connection is given a name although it is never registered: names go to accepted
  // connections, not to finished upgrades.
  EXPECT_EQ(logs.count("Failed to accept WebSocket connection for client_1: "), 1);
  EXPECT_EQ(logs.count("secret-query"), 0);
  EXPECT_EQ(server.server->registered(), 0u);
}

TEST(ControllerRefusals, OriginsAndTokens) {
  const std::string token(40, 'k');
  struct Case {
    const char* what;
    std::optional<std::string> configured;
    std::vector<std::string> origins;
    std::string headers;
    std::string target;
    unsigned status;
  };
  // Either proof is enough: a listed origin passes without the token, and the right token passes
  // from an origin that is not listed. With neither, the status is 401 where a token is configured
  // and 403 where only the origin could decide. The wrong token has the right length of 40, and
  // the prefix has 39 characters that all match, so neither length nor a partial match lets a peer
  // in.
  const std::vector<Case> cases = {
      {"native, nothing configured", std::nullopt, {}, "", "/", 101},
      {"a web page", std::nullopt, {}, "Origin: https://evil.example\r\n", "/", 403},
      {"an opaque origin", std::nullopt, {}, "Origin: null\r\n", "/", 403},
      {"the server's own origin", std::nullopt, {}, "Origin: http://127.0.0.1:9737\r\n", "/", 403},
      {"a listed origin", std::nullopt, {"http://panel.local"}, "Origin: http://panel.local\r\n", "/", 101},
      {"token configured, none given", token, {}, "", "/", 401},
      {"wrong token", token, {}, "Authorization: Bearer " + std::string(40, 'x') + "\r\n", "/", 401},
      {"token by header", token, {}, "Authorization: Bearer " + token + "\r\n", "/", 101},
      {"token by query, any origin", token, {}, "Origin: https://evil.example\r\n", "/?token=" + token, 101},
      {"a prefix of the token", token, {}, "", "/?token=" + token.substr(0, 39), 401},
      {"listed origin without token", token, {"http://panel.local"}, "Origin: http://panel.local\r\n", "/", 101},
  };
  // A new server and capture for each case, so the connection is client_1 every time and a refusal
  // is counted from zero.
  for (const auto& c : cases) {
    LogLines logs;
    Server server(ctl::ControllerAccess{c.configured, c.origins});
    EXPECT_EQ(upgrade_status(server.port(), c.headers, c.target), c.status) << c.what;
    if (c.status != 101) {
      EXPECT_TRUE(wait_until([&] { return logs.count("Refused controller connection client_1") == 1; })) << c.what;
      // The token must stay out of the log even when the request carried most of it, or a wrong
      // one.
      EXPECT_EQ(logs.count(token), 0) << c.what;
    }
  }
}

TEST(ControllerRefusals, OversizedFrameIsClosedWith1009FromItsHeader) {
  Server server;
  asio::io_context io;
  Client client(server.port());
  ASSERT_TRUE(client.open());
  // A masked text frame header claiming 10 MiB, and no payload.
  const std::uint64_t size = 10u << 20;
  // 0x81 is a final text frame. 0xff sets the mask bit and the length 127, which means that the
  // real length follows in 8 bytes.
  std::string header = {'\x81', '\xff'};
  // The length goes out highest byte first: 10 MiB is 0xA00000, so the bytes are 00 00 00 00 00 A0
  // 00 00.
  for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((size >> shift) & 0xff));
  // The four bytes of the mask key complete the header, 14 bytes in all. The server has the
  // claimed size by now and needs no payload to refuse it.
  header += std::string("\x01\x02\x03\x04", 4);
  // Written to the TCP socket under the websocket stream, which would otherwise frame the bytes as
  // a message of its own.
  asio::write(client.ws.next_layer(), asio::buffer(header));
  EXPECT_FALSE(client.next());
  // The read fails on the close frame, and the stream keeps the code from that frame in reason();
  // too_big is 1009.
  EXPECT_EQ(client.ws.reason().code, websocket::close_code::too_big) << client.last_error.message();
}

TEST(ControllerRefusals, SilentAndSlowPeersAreClosed) {
  LogLines logs;
  Server server;
  asio::io_context io;
  // No upgrade at all.
  auto silent = connect_raw(io, server.port());
  // Headers a byte at a time, never finished in time.
  auto trickle = connect_raw(io, server.port());
  // The request line goes out in one write and nothing follows, so the blank line that would end
  // the head never comes.
  asio::write(trickle, asio::buffer(std::string("GET / HTTP/1.1\r\n")));
  // A message begun and never finished.
  Client unfinished(server.port());
  ASSERT_TRUE(unfinished.open());
  // 0x8a is the mask bit and a length of 10. After the four mask bytes comes 1 payload byte, so
  // the server is left waiting for 9 more.
  const std::string partial = {'\x81', '\x8a', '\x01', '\x02', '\x03', '\x04', 'x'};
  asio::write(unfinished.ws.next_layer(), asio::buffer(partial));
  // The three peers are already connected and waiting at this point, so their time limits run side
  // by side and the order of these checks does not matter.
  EXPECT_TRUE(closed_by_server(silent));
  EXPECT_TRUE(closed_by_server(trickle));
  EXPECT_FALSE(unfinished.next());
  ASSERT_TRUE(wait_until([&] { return server.server->connections() == 0; })) << logs.all();
}

TEST(ControllerRefusals, ConnectionsPastTheCapAreClosedAtOnceAndServedAfter) {
  auto limits = Server::short_limits();
  limits.max_connections = 3;
  limits.handshake_timeout = 5s;
  Server server({}, limits);
  // Held by pointer because a Client contains an io_context and cannot be moved, which a vector
  // needs of its elements when it grows.
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(open.back()->open());
  }
  // The cap counts what the server holds, so the extra peer comes only once the server itself
  // reports 3 connections.
  ASSERT_TRUE(wait_until([&] { return server.server->connections() == 3; }));
  asio::io_context io;
  auto extra = connect_raw(io, server.port());
  EXPECT_TRUE(closed_by_server(extra));
  // Turning the extra peer away must not disturb those already connected.
  EXPECT_EQ(open.front()->ask(R"({"action":"still"})"), reply("success", "still"));
  open.pop_back();
  // Destroying a client frees its place only when the server notices the closed socket. Connecting
  // sooner could still make a fourth connection and be turned away.
  ASSERT_TRUE(wait_until([&] { return server.server->connections() == 2; }));
  Client again(server.port());
  ASSERT_TRUE(again.open());
  EXPECT_EQ(again.ask(R"({"action":"again"})"), reply("success", "again"));
}

TEST(ControllerRefusals, RequestsBeyondTheRateAreRefusedInOrder) {
  auto limits = Server::short_limits();
  // One request a second is slow enough that refills hardly count during the test. request_burst
  // keeps its default, and the bounds below rely on 40 requests passing at the start.
  limits.requests_per_second = 1;
  Server server({}, limits);
  Client client(server.port());
  ASSERT_TRUE(client.open());
  // Taken before the first send and read again after the last answer, so the measured time covers
  // every moment in which the allowance could refill.
  const auto began = std::chrono::steady_clock::now();
  constexpr int kRequests = 200;
  for (int i = 0; i < kRequests; ++i) client.send(R"({"action":"r)" + std::to_string(i) + R"("})");
  int served = 0;
  int refused = 0;
  for (int i = 0; i < kRequests; ++i) {
    auto got = client.next();
    ASSERT_TRUE(got) << i;
    // Answer i is compared with request i, so a refusal must stand in the place of the request it
    // refuses and cannot overtake the answers before it.
    if (*got == reply("success", "r" + std::to_string(i))) {
      ++served;
    } else {
      EXPECT_EQ(*got, reply("error", "Rate limit exceeded")) << i;
      ++refused;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_GE(served, 40);
  // The refill is one request per second of the run, with one more for rounding: a run of 2.6 s
  // allows 40 + 2 + 1 = 43.
  EXPECT_LE(served, 40 + static_cast<int>(seconds * limits.requests_per_second) + 1);
  EXPECT_EQ(served + refused, kRequests);
}

TEST(ControllerBroadcasts, EveryClientGetsEveryUpdateInOrderAndUiUpdatesWithSortedKeys) {
  LogLines logs;
  Server server;
  Client a(server.port());
  Client b(server.port());
  ASSERT_TRUE(a.open() && b.open());
  // An update goes to the controllers registered when it is emitted, so both must be in before the
  // first one or their sequences would differ.
  ASSERT_TRUE(wait_until([&] { return server.server->registered() == 2; }));
  constexpr int kEvents = 50;
  for (int i = 0; i < kEvents; ++i)
    ASSERT_TRUE(server.shell->emit("studio_event", R"({"type":"studioState","n":)" + std::to_string(i) + "}"));
  // Refused payloads send nothing and are logged.
  ASSERT_TRUE(server.shell->emit("controller_state_update", R"({"type_":1,"data":null})"));
  // Sent right after the refused payload, whose type_ is a number: a client that reads this one
  // directly after the 50 events shows that nothing was sent for the other.
  ASSERT_TRUE(server.shell->emit("controller_state_update", R"({"type_":"scenes","data":null})"));
  // Two changes are expected in what arrives: the keys are sorted, z,out,a becoming a,out,z, and
  // in the URL the last path part and the value of auth are replaced by ***.
  ASSERT_TRUE(server.shell->emit("frontend_state_update",
                                 R"({"z":1,"out":"rtmp://live.example/app/canary-key?auth=canary-q","a":2})"));
  // Reading starts after the last emit, so the updates have waited in order for each client. The
  // second client's sequence must be complete although the first has already read its own.
  for (auto* client : {&a, &b}) {
    for (int i = 0; i < kEvents; ++i)
      ASSERT_EQ(client->next(),
                R"({"type_":"studio_event","data":{"type":"studioState","n":)" + std::to_string(i) + "}}");
    EXPECT_EQ(client->next(), R"({"type_":"scenes","data":null})");
    EXPECT_EQ(client->next(),
              R"({"type_":"frontend_state_update","data":{"a":2,"out":"rtmp://live.example/app/***?auth=***","z":1}})");
  }
  // One line with two clients connected: the refusal is logged per update, not per client.
  EXPECT_EQ(logs.count("Failed to parse controller state update: "), 1);
}

TEST(ControllerBroadcasts, TheProgramsStudioTextIsWrappedAsWrittenAndNothingIsDoneWithoutControllers) {
  LogLines logs;
  Server server;
  // No controller yet: the updates are not even looked at.
  ASSERT_TRUE(server.shell->emit_from("main", "studio_event", "not json"));
  ASSERT_TRUE(server.shell->emit_from("main", "frontend_state_update", "not json"));
  Client client(server.port());
  ASSERT_TRUE(client.open());
  // From here on the updates have a receiver. Without this wait the first cases could still fall
  // into the time when they are ignored.
  ASSERT_TRUE(wait_until([&] { return server.server->registered() == 1; }));
  struct Case {
    const char* what;
    bool from_page;
    std::string payload;
    std::optional<std::string> expected;  // none: nothing sent
  };
  // The program's text is wrapped character for character, so 0.5, 1e3 and the order z,a survive.
  // A page's text is parsed and written again, which sorts its keys: {"z":1,"a":2} arrives as
  // {"a":2,"z":1}.
  const std::vector<Case> cases = {
      {"the program's text, members in its own order", false,
       R"({"type":"studioState","studio":{"z":0.5,"a":[1e3]},"activeSourceNodes":[]})",
       R"({"type_":"studio_event","data":{"type":"studioState","studio":{"z":0.5,"a":[1e3]},"activeSourceNodes":[]}})"},
      {"a page's text, read as any value", true, R"({"z":1,"a":2})", R"({"type_":"studio_event","data":{"a":2,"z":1}})"},
      {"a page's text that does not read", true, "not json", std::nullopt},
  };
  // emit_from with "main" stands for a page's event and emit for the program's own; the server
  // treats the same event name differently by this source.
  for (const auto& c : cases)
    ASSERT_TRUE(c.from_page ? server.shell->emit_from("main", "studio_event", c.payload)
                            : server.shell->emit("studio_event", c.payload))
        << c.what;
  // A last valid event closes the sequence. If the unreadable text had been sent on, it would be
  // read in this one's place below.
  ASSERT_TRUE(server.shell->emit("studio_event", R"({"n":"last"})"));
  for (const auto& c : cases) {
    if (c.expected) {
      EXPECT_EQ(client.next(), *c.expected) << c.what;
    }
  }
  EXPECT_EQ(client.next(), R"({"type_":"studio_event","data":{"n":"last"}})");
  // The page's text alone: those emitted before any controller were never read.
  EXPECT_EQ(logs.count("Failed to parse studio event payload: "), 1) << logs.all();
  EXPECT_EQ(logs.count("Failed to parse frontend state update: "), 0) << logs.all();
}

TEST(ControllerBroadcasts, AReaderThatNeverReadsIsDroppedAndOthersGetEverything) {
  LogLines logs;
  auto limits = Server::short_limits();
  // The 300 events of about 60,000 bytes make some 18 MB, far more than this queue and the small
  // socket buffer can take for a peer that does not read.
  limits.queue_max_bytes = 1024 * 1024;
  // Well above the short 2 s, so that the full queue and not an idle connection is what ends the
  // slow peer.
  limits.idle_timeout = 30s;
  Server server({}, limits);
  Client normal(server.port());
  ASSERT_TRUE(normal.open());
  asio::io_context io;
  websocket::stream<tcp::socket> slow(io);
  // Opened by hand instead of through Client, which connects in its constructor: the receive
  // buffer has to be small before the connect to limit the window the peer offers.
  slow.next_layer().open(tcp::v4());
  slow.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
  slow.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), server.port()});
  slow.handshake("127.0.0.1", "/");
  ASSERT_TRUE(wait_until([&] { return server.server->registered() == 2; }));
  // One change after another, as commands make them.
  const std::string filler(60000, 'f');
  constexpr int kEvents = 300;
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(server.shell->emit("studio_event", R"({"n":)" + std::to_string(i) + R"(,"s":")" + filler + "\"}"));
    // Reading each event before the next is emitted keeps this client's queue short, so only the
    // peer that does not read can fill its own.
    auto got = normal.next();
    ASSERT_TRUE(got) << i;
    // The comma ends the number: without it, "n":1 would also be found in event 10.
    ASSERT_NE(got->find(R"("n":)" + std::to_string(i) + ","), std::string::npos) << i;
  }
  ASSERT_TRUE(wait_until([&] { return server.server->registered() == 1; })) << logs.all();
  // The count shows the reason for the drop, which the number of registered clients alone would
  // not.
  EXPECT_EQ(logs.count("does not read: dropped"), 1);
}

TEST(ControllerLog, FailedConnectionsWriteALinePerSecondAndKindEndingInACount) {
  LogLines logs;
  auto limits = Server::short_limits();
  // Raised so that the controller's requests, sent as fast as they are answered below, are not
  // refused for their rate.
  limits.requests_per_second = 10000;
  limits.request_burst = 10000;
  // The flood can hold the server from the rest of a request for longer than the tests' short
  // message time on a loaded machine: the controller's requests get the program's own.
  limits.message_timeout = ctl::ControllerLimits{}.message_timeout;
  Server server({}, limits);
  Client controller(server.port());
  ASSERT_TRUE(controller.open());
  ASSERT_TRUE(wait_until([&] { return server.server->registered() == 1; }));
  // lines() starts at info, so the debug lines for accepts and closes do not enter the growth
  // measured from here.
  const auto before = logs.lines().size();
  const auto began = std::chrono::steady_clock::now();

  // 5,000 plain GETs, each read to the server's close, and 5,000 upgrades cut off in their head,
  // from four threads.
  constexpr int kThreads = 4;
  constexpr int kEach = 5000 / kThreads;
  std::atomic<int> answered{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> peers;
  // Each thread has its own io_context and sockets; the two atomics are the only test variables
  // they and the main thread write in common.
  for (int t = 0; t < kThreads; ++t) {
    peers.emplace_back([&] {
      asio::io_context io;
      for (int i = 0; i < kEach; ++i) {
        auto plain = connect_raw(io, server.port());
        asio::write(plain, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
        if (closed_by_server(plain)) ++answered;
        auto aborted = connect_raw(io, server.port());
        asio::write(aborted, asio::buffer(std::string("GET / HTTP/1.1\r\nUpgrade: websocket\r\n")));
        aborted.close();
      }
    });
  }
  // The joins run in a thread of their own, which leaves the main thread free to act as the
  // controller until the flood is over.
  std::thread waiter([&] {
    for (auto& p : peers) p.join();
    done = true;
  });
  // The controller is served meanwhile.
  int served = 0;
  while (!done) {
    const std::string action = "during" + std::to_string(served);
    const auto got = controller.ask(R"({"action":")" + action + R"("})");
    // EXPECT and a break, not ASSERT: returning from here would destroy `waiter` while it is still
    // joinable, and that terminates the program.
    EXPECT_EQ(got, reply("success", action));
    if (got != reply("success", action)) break;
    ++served;
  }
  waiter.join();
  EXPECT_EQ(answered.load(), kThreads * kEach);
  EXPECT_GE(served, 1);
  ASSERT_TRUE(wait_until([&] { return server.server->connections() == 1; }));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  // Each kind of line once a second at most, then the count of those left out.
  ASSERT_TRUE(wait_until([&] {
    // The summary of the lines left out is written after the others, so the growth is final only
    // when it is the last line.
    auto lines = logs.lines();
    return lines.size() > before && lines.back().message.find("left out") != std::string::npos;
  })) << logs.all().substr(0, 4000);
  const auto grown = logs.lines().size() - before;
  // Failed upgrades, failed connections and the controller's actions: each kind's lines, its count
  // among them, at most one a second, and one more for the first.
  constexpr int kKinds = 3;
  // A run of 3 s allows 3 * (3 + 2) = 15 lines, against the 10,000 connections that failed in it.
  EXPECT_LE(static_cast<double>(grown), kKinds * (seconds + 2)) << grown << " lines in " << seconds << " s";
  Client after(server.port());
  ASSERT_TRUE(after.open());
  EXPECT_EQ(after.ask(R"({"action":"after"})"), reply("success", "after"));
}

TEST(ControllerStart, ASecondStartIsRefusedAndTheFirstServesOn) {
  Server server;
  ctl::ControllerOptions options;
  options.endpoint.port(0);
  // Port 0 again, so no port is in the way: the refusal comes from the shell, which already has a
  // controller server.
  auto again = ctl::start_server(*server.shell, echo, {}, options);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Controller server already running");
  Client client(server.port());
  ASSERT_TRUE(client.open());
  EXPECT_EQ(client.ask(R"({"action":"a"})"), reply("success", "a"));
}

TEST(ControllerStart, ATakenPortFailsTheStart) {
  Server first;
  // A second shell, because the first would refuse with "already running" before the port
  // mattered.
  platform::shell::testing::RunningShell other;
  ctl::ControllerOptions options;
  options.endpoint.port(first.port());
  auto started = ctl::start_server(other.shell(), echo, {}, options);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("Failed to bind to address: ")) << started.error();
  // The failed start must leave no server behind in the shell's state.
  EXPECT_FALSE(other.shell().state<ctl::ControllerServer>());
}

// ---- The close at the exit ----

// What reached the handler, and a request ("hold") that stays in its hands until let go.
struct HeldHandler {
  // Guards `actions`, which the handler writes on the server's side while the test reads it
  // through seen().
  std::mutex mutex;
  std::vector<std::string> actions;
  // Set once "hold" is in the handler, so the test can wait for that moment without taking the
  // mutex.
  std::atomic<bool> holding{false};
  std::shared_ptr<platform::runtime::OneshotReceiver<bool>> go;

  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return actions;
  }
};

// `held` is taken by value: the coroutine's frame keeps the object alive while the request is
// suspended.
asio::awaitable<rec::ControllerResponse> held_answer(std::shared_ptr<HeldHandler> held, rec::ControllerRequest request) {
  {
    // The lock ends with this block, before the co_await: held across it, it would block seen()
    // and might be released on another thread.
    std::lock_guard lock(held->mutex);
    held->actions.push_back(request.action);
  }
  if (request.action == "hold") {
    held->holding = true;
    auto waiting = held->go->receive();
    co_await std::move(waiting);
  }
  co_return rec::ControllerResponse{"success", request.action, std::nullopt};
}

TEST(ControllerClose, EveryConnectionIsCutNoneIsTakenAndNoRequestReachesTheHandler) {
  auto held = std::make_shared<HeldHandler>();
  auto [go_slot, go] = platform::runtime::oneshot<bool>();
  held->go = std::make_shared<platform::runtime::OneshotReceiver<bool>>(std::move(go));
  Server server({}, Server::short_limits(),
                [held](rec::ControllerRequest request) { return held_answer(held, std::move(request)); });
  ASSERT_TRUE(server.server);
  Client open(server.port());
  ASSERT_TRUE(open.open()) << open.ec.message();
  EXPECT_EQ(open.ask(R"({"action":"before"})"), reply("success", "before"));
  Client holding(server.port());
  ASSERT_TRUE(holding.open());
  holding.send(R"({"action":"hold"})");
  // The close must find this request already in the handler; one that arrived later would be
  // refused instead of held.
  ASSERT_TRUE(wait_until([&] { return held->holding.load(); }));

  server.server->close();
  // The request let in before is still in the handler's hands.
  EXPECT_FALSE(server.server->wait_idle_for(0ms));
  // The open connection is refused its requests and then cut; none is taken any more.
  bool ended = false;
  // How many requests are refused before the cut is not fixed, and it may be none, so the loop
  // accepts either outcome and gives up after 100.
  for (int request = 0; request < 100 && !ended; ++request) {
    auto answer = answer_or_end(open, R"({"action":"after"})");
    ended = !answer.has_value();
    if (answer) {
      EXPECT_EQ(*answer, reply("error", "The program is exiting"));
    }
  }
  EXPECT_TRUE(ended) << "the connection stayed open";
  // A new connection must fail as well, whether it is refused or dropped before the handshake
  // ends.
  EXPECT_FALSE(opens(server.port()));
  server.server->close();  // a second close does nothing more

  // Letting the held request finish is what makes the server idle: close() did not cancel it.
  go_slot.send(true);
  EXPECT_TRUE(server.server->wait_idle_for(10s));
  // "after" is missing: the refusals were given before the handler was called.
  EXPECT_EQ(held->seen(), (std::vector<std::string>{"before", "hold"}));
}

// A server started once the exit was asked for closes at once: it takes no connection.
TEST(ControllerClose, AServerStartedAfterTheExitsRequestTakesNothing) {
  platform::shell::testing::RunningShell running;
  // The exit is asked for before the start, so there is no running server that close() could be
  // called on.
  running.shell().exit(0);
  ctl::ControllerOptions options;
  options.endpoint.port(0);
  auto started = ctl::start_server(running.shell(), echo, {}, options);
  // The start still succeeds and has a port, so the caller sees no error; what differs is that
  // connecting to that port fails.
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(opens((*started)->port()));
}
