// Headless Chromium as the SFU's media endpoint behind the stand-in SFU's signalling: it answers
// our publisher's VP8 and Opus offer and offers its own fake camera and microphone to our
// subscriber. Its page talks to the test through a small HTTP endpoint on 127.0.0.1: it polls
// for offers, answers and candidates and posts its answers, offers and decoding statistics.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/json/json.hpp"
#include "platform/shell/testing/chromium.hpp"
#include "shared_lib/gst/bridge_channel.hpp"
#include "support/harness.hpp"

namespace {

using namespace shared_lib::webrtc;
namespace json = platform::json;
namespace cmd = shared_lib::media_stream::events::webrtc_events;
namespace wt = shared_lib::webrtc::testing;
using wt::Launched;
using wt::SfuTest;

using platform::shell::testing::kChromium;

// The page: getUserMedia first (without a capture stream Chromium offers no loopback candidate),
// then it serves the test's messages in order and reports what its receivers decoded.
constexpr const char* kPage = R"(<!doctype html><html><body><script>
const pcs = {}, pending = {};
let next = 0, stream = null;
const post = (path, body) => fetch(path, {method: 'POST', body: JSON.stringify(body)});
const gathered = pc => new Promise(done => {
  const check = () => { if (pc.iceGatheringState === 'complete') done(); };
  pc.addEventListener('icegatheringstatechange', check);
  check();
});
function peer(id) {
  const pc = new RTCPeerConnection();
  pcs[id] = pc;
  pending[id] = [];
  pc.ontrack = e => {
    const el = document.createElement(e.track.kind);
    el.autoplay = true;
    el.muted = true;
    el.srcObject = new MediaStream([e.track]);
    document.body.appendChild(el);
  };
  return pc;
}
async function remote(id, description) {
  await pcs[id].setRemoteDescription(description);
  for (const c of pending[id]) await pcs[id].addIceCandidate(c);
  pending[id] = [];
}
async function handle(m) {
  if (m.type === 'offer') {
    const pc = peer(m.pc);
    await remote(m.pc, {type: 'offer', sdp: m.sdp});
    await pc.setLocalDescription(await pc.createAnswer());
    await gathered(pc);
    await post('/answer', {pc: m.pc, sdp: pc.localDescription.sdp});
  } else if (m.type === 'candidate') {
    const c = {candidate: m.candidate, sdpMLineIndex: m.mline};
    if (pcs[m.pc] && pcs[m.pc].remoteDescription) await pcs[m.pc].addIceCandidate(c);
    else (pending[m.pc] = pending[m.pc] || []).push(c);
  } else if (m.type === 'publish') {
    const pc = peer(m.pc);
    for (const track of stream.getTracks()) {
      const t = pc.addTransceiver(track, {direction: 'sendonly', streams: [stream]});
      if (track.kind === 'video')
        t.setCodecPreferences(RTCRtpSender.getCapabilities('video').codecs.filter(c => c.mimeType === 'video/VP8'));
    }
    await pc.setLocalDescription(await pc.createOffer());
    await gathered(pc);
    const mids = pc.getTransceivers().map(t => [t.sender.track.kind, t.mid]);
    await post('/offer', {pc: m.pc, sdp: pc.localDescription.sdp, mids});
  } else if (m.type === 'answer') {
    await remote(m.pc, {type: 'answer', sdp: m.sdp});
  }
}
async function report() {
  let video = 0, audio = 0, sent = 0;
  for (const id in pcs) {
    (await pcs[id].getStats()).forEach(s => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') video += s.framesDecoded || 0;
      if (s.type === 'inbound-rtp' && s.kind === 'audio') audio += s.packetsReceived || 0;
      if (s.type === 'outbound-rtp' && s.kind === 'video') sent += s.framesEncoded || 0;
    });
  }
  await post('/stats', {video, audio, sent});
}
async function serve() {
  for (;;) {
    const messages = await (await fetch('/poll?from=' + next)).json();
    for (const m of messages) {
      ++next;
      try { await handle(m); } catch (e) { await post('/error', {error: m.type + ': ' + e}); }
    }
    await report();
    await new Promise(r => setTimeout(r, 100));
  }
}
navigator.mediaDevices.getUserMedia({video: {width: 320, height: 240}, audio: true})
  .then(s => { stream = s; return post('/ready', {}); })
  .then(serve)
  .catch(e => post('/error', {error: 'page: ' + e}));
</script></body></html>)";

// The browser behind the page: what the test queues for it and what it posted back.
class Browser : public wt::RemoteEndpoint {
 public:
  Browser() : server_([this](const auto& m, const auto& t, const auto& b) { return handle(m, t, b); }) {}
  ~Browser() override { stop(); }

  // Starts Chromium on the page.
  bool start() { return chromium_.start(server_.url()); }
  void stop() { chromium_.stop(); }

  // The last lines Chromium wrote and every error its page posted.
  std::string diagnostics() const {
    const std::string text = chromium_.log_tail();
    std::lock_guard lk(mu_);
    std::string out = "chromium log tail:\n" + text + "\npage errors:";
    for (const auto& e : errors_) out += "\n  " + e;
    return out;
  }

  // Until the page has its camera and microphone, or reports that it failed.
  bool wait_ready(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, limit, [&] { return ready_ || !errors_.empty(); }) && ready_;
  }
  std::uint64_t decoded_video() const { return stat("video"); }
  std::uint64_t received_audio_packets() const { return stat("audio"); }
  std::uint64_t encoded_video() const { return stat("sent"); }
  std::vector<std::string> errors() const {
    std::lock_guard lk(mu_);
    return errors_;
  }

  // Makes the page offer its camera and microphone under `pc_id`; returns the offer and its
  // m-lines' kinds and mids.
  std::optional<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> offer(
      const std::string& pc_id) {
    json::Value m = json::Value::object();
    m["type"] = "publish";
    m["pc"] = pc_id;
    queue(std::move(m));
    std::unique_lock lk(mu_);
    if (!changed_.wait_for(lk, std::chrono::seconds(30), [&] { return offers_.count(pc_id) == 1; })) return std::nullopt;
    return offers_.at(pc_id);
  }

  std::string answer(const std::string& pc_id, const std::string& offer_sdp) override {
    json::Value m = json::Value::object();
    m["type"] = "offer";
    m["pc"] = pc_id;
    m["sdp"] = offer_sdp;
    queue(std::move(m));
    std::unique_lock lk(mu_);
    if (!changed_.wait_for(lk, std::chrono::seconds(30), [&] { return answers_.count(pc_id) == 1; })) return {};
    return answers_.at(pc_id);
  }
  void answered(const std::string& pc_id, const std::string& answer_sdp) override {
    json::Value m = json::Value::object();
    m["type"] = "answer";
    m["pc"] = pc_id;
    m["sdp"] = answer_sdp;
    queue(std::move(m));
  }
  void candidate(const std::string& pc_id, std::uint32_t m_line, const std::string& text) override {
    json::Value m = json::Value::object();
    m["type"] = "candidate";
    m["pc"] = pc_id;
    m["mline"] = m_line;
    m["candidate"] = text;
    queue(std::move(m));
  }

 private:
  void queue(json::Value m) {
    std::lock_guard lk(mu_);
    outbox_.push_back(std::move(m));
  }
  std::uint64_t stat(const char* key) const {
    std::lock_guard lk(mu_);
    const json::Value* v = stats_.find(key);
    return v && v->is_number() ? static_cast<std::uint64_t>(v->kind() == json::Kind::F64 ? v->as_f64() : v->as_u64())
                               : 0;
  }
  static std::string text_of(const json::Value& v, const char* key) {
    const json::Value* f = v.find(key);
    return f && f->is_string() ? f->as_string() : std::string();
  }

  std::string handle(const std::string& method, const std::string& target, const std::string& body) {
    if (method == "GET" && target == "/") return kPage;
    if (method == "GET" && target.rfind("/poll?from=", 0) == 0) {
      const std::size_t from = std::stoul(target.substr(11));
      json::Value out = json::Value::array();
      std::lock_guard lk(mu_);
      for (std::size_t i = from; i < outbox_.size(); ++i) out.push_back(outbox_[i]);
      return out.dump();
    }
    if (method != "POST") return {};
    auto parsed = json::Value::parse(body);
    if (!parsed) return {};
    const json::Value& v = *parsed;
    {
      std::lock_guard lk(mu_);
      if (target == "/ready") {
        ready_ = true;
      } else if (target == "/answer") {
        answers_[text_of(v, "pc")] = text_of(v, "sdp");
      } else if (target == "/offer") {
        std::vector<std::pair<std::string, std::string>> mids;
        if (const json::Value* list = v.find("mids"); list && list->is_array())
          for (const auto& pair : list->as_array())
            if (pair.is_array() && pair.as_array().size() == 2 && pair.as_array()[0].is_string() &&
                pair.as_array()[1].is_string())
              mids.emplace_back(pair.as_array()[0].as_string(), pair.as_array()[1].as_string());
        offers_[text_of(v, "pc")] = {text_of(v, "sdp"), mids};
      } else if (target == "/stats") {
        stats_ = v;
      } else if (target == "/error") {
        errors_.push_back(text_of(v, "error"));
      } else {
        return {};
      }
    }
    changed_.notify_all();
    return "{}";
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<json::Value> outbox_;
  std::map<std::string, std::string> answers_;
  std::map<std::string, std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> offers_;
  json::Value stats_ = json::Value::object();
  std::vector<std::string> errors_;
  bool ready_ = false;
  platform::shell::testing::HeadlessChromium chromium_{{"--allow-loopback-in-peer-connection",
                                                       "--disable-features=WebRtcHideLocalIpsWithMdns",
                                                       "--use-fake-device-for-media-stream",
                                                       "--use-fake-ui-for-media-stream",
                                                       "--autoplay-policy=no-user-gesture-required"}};
  platform::shell::testing::PageServer server_;  // last: its thread calls handle()
};

class ChromiumTest : public SfuTest {
 protected:
  ~ChromiumTest() override {
    // The manager goes first, then the fixture that calls the browser, then the browser.
    manager_.reset();
    fixture_.reset();
  }
};

TEST_F(ChromiumTest, ChromiumAndOurSideDecodeEachOthersVp8AndOpus) {
  ASSERT_TRUE(std::filesystem::exists(kChromium))
      << kChromium << " is missing: scripts/install-deps installs the chromium package";
  auto browser = std::make_shared<Browser>();
  ASSERT_TRUE(browser->start()) << "cannot start " << kChromium;
  ASSERT_TRUE(browser->wait_ready(std::chrono::seconds(60))) << "the page never reported its camera\n"
                                                            << browser->diagnostics();
  fixture_->use_remote(browser);

  // Our publisher: a live test card and an audio mix behind a bridge channel.
  join_studio();
  wt::VideoSource card("interop-card");
  gst_element_set_state(card.launched.pipeline, GST_STATE_PLAYING);
  Launched mix("audiotestsrc is-live=true ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=2 ! "
               "tee name=t allow-not-linked=true");
  gst_element_set_state(mix.pipeline, GST_STATE_PLAYING);
  shared_lib::gst::bridge_channel::BridgeSourceOutput producer{
      shared_lib::gst::pipeline::WeakGstreamerPipeline("interop-mix", mix.pipeline),
      shared_lib::gst::ElementRef::adopt(mix.by_name("t")), shared_lib::gst::bridge_channel::BridgeChannelKind::Audio};
  auto channel = shared_lib::gst::create_inter_sink_bin(producer, std::string("interop-mix-channel"));
  ASSERT_TRUE(channel.has_value()) << channel.error().to_string();
  publish(card.track("card-stream"));
  auto audio = std::make_shared<cmd::TrackDescription>();
  audio->resources.stream_id = "mix-stream";
  audio->resources.key = {"interop-mix", "host", shared_lib::media_stream::MediaStreamSourceType::Internal,
                          shared_lib::media_stream::MediaTrackKind::Audio, std::nullopt};
  audio->resources.audio = *channel;
  publish(audio);

  ASSERT_TRUE(pump_until([&] { return browser->decoded_video() >= 60 && browser->received_audio_packets() >= 50; },
                         std::chrono::seconds(60)))
      << "chromium decoded " << browser->decoded_video() << " frames, received "
      << browser->received_audio_packets() << " audio packets\n"
      << browser->diagnostics();
  EXPECT_GE(fixture_->offers_answered(), 1u);

  // Chromium's fake camera and microphone as a guest's tracks, offered to our subscriber.
  auto video_reader = wt::ChannelReader::video("guest", "chromium-stream");
  auto audio_reader = wt::ChannelReader::audio("guest", "chromium-stream");
  auto offer = browser->offer("chromium-sub");
  ASSERT_TRUE(offer.has_value()) << "the page made no offer\n" << browser->diagnostics();
  ASSERT_EQ(offer->second.size(), 2u) << offer->first;
  fixture_->offer_remote("chromium-sub", "guest", "chromium-stream", offer->first, offer->second);
  ASSERT_TRUE(pump_until([&] { return video_reader->buffers >= 60 && audio_reader->buffers >= 50; },
                         std::chrono::seconds(60)))
      << "our subscriber passed " << video_reader->buffers << " video frames and " << audio_reader->buffers
      << " audio buffers; chromium encoded " << browser->encoded_video() << "\n"
      << browser->diagnostics();
  ASSERT_NE(manager_->subscriber(), nullptr);
  EXPECT_EQ(manager_->subscriber()->tracks.linked.size(), 2u);
  EXPECT_TRUE(browser->errors().empty()) << browser->diagnostics();
}

}  // namespace
