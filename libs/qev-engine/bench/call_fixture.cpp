/*
 * Runs several call sessions in one process against a signaling server and measures their join
 * times, frame rates, bitrates, CPU time and context switches. Each session gets a runtime of its
 * own and a factory that wraps its connections, so that they enter a shared registry when made and
 * leave it when destroyed; statistics are read through that registry. A measurement joins the
 * parties, polls their event queues until each sees the others connected, takes readings after a
 * warm-up and again at the end, and works with the differences. It hands the parties to `leave` on
 * success and on failure alike.
 */
#include "bench/call_fixture.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "qev/core/invite.hpp"
#include "qev/engine/handle.hpp"
#include "qev/engine/link_starter.hpp"
#include "qev/engine/local_media.hpp"
#include "qev/engine/paced_sink.hpp"
#include "qev/engine/peer_link.hpp"
#include "qev/media/frame_image.hpp"
#include "qev/rtc_native/factory.hpp"

namespace qev::engine::bench {
namespace {

// One deadline for a whole group of parties to connect, not for each of them.
constexpr auto kLimit = std::chrono::seconds(120);

// A session's connection, registered while it lives so that its statistics can be read.
class RegisteredPeer final : public rtc::RtcPeer {
 public:
  // The inner connection is registered, not this wrapper, so a statistics read goes to it
  // directly.
  RegisteredPeer(std::unique_ptr<rtc::RtcPeer> p, std::shared_ptr<PeerRegistry> registry,
                 boost::asio::any_io_executor executor)
      : p_(std::move(p)), registry_(std::move(registry)) {
    registry_->add(p_.get(), std::move(executor));
  }
  // The body runs before the members are destroyed, so the plain pointer is out of the registry
  // before `p_` frees the connection. It can block: `remove` needs the mutex that
  // `PeerRegistry::stats` holds for as long as its reads take.
  ~RegisteredPeer() override { registry_->remove(p_.get()); }
  // From here on each call goes to `p_` unchanged. A virtual function with a default body that is
  // not forwarded here would run on the wrapper and never reach the connection.
  rtc::RtcTask<rtc::RtcSessionDescription> create_offer(bool r) override {
    return p_->create_offer(r);
  }
  rtc::RtcTask<rtc::RtcSessionDescription> create_answer() override { return p_->create_answer(); }
  rtc::RtcTask<void> set_remote_description(rtc::RtcSessionDescription d) override {
    return p_->set_remote_description(std::move(d));
  }
  rtc::RtcTask<void> rollback() override { return p_->rollback(); }
  rtc::RtcTask<void> add_ice_candidate(rtc::RtcIceCandidate c) override {
    return p_->add_ice_candidate(std::move(c));
  }
  rtc::RtcResult<void> restart_ice() override { return p_->restart_ice(); }
  rtc::RtcResult<void> set_configuration(const rtc::IceConfig& c) override {
    return p_->set_configuration(c);
  }
  rtc::SignalingState signaling_state() const override { return p_->signaling_state(); }
  rtc::IceConnectionState ice_connection_state() const override {
    return p_->ice_connection_state();
  }
  rtc::PeerConnectionState connection_state() const override { return p_->connection_state(); }
  rtc::IceGatheringState ice_gathering_state() const override { return p_->ice_gathering_state(); }
  rtc::RtcResult<void> open_channel(rtc::ChannelKind k) override { return p_->open_channel(k); }
  rtc::DataChannelState channel_state(rtc::ChannelKind k) const override {
    return p_->channel_state(k);
  }
  rtc::RtcResult<std::uint64_t> buffered_amount(rtc::ChannelKind k) const override {
    return p_->buffered_amount(k);
  }
  rtc::RtcResult<void> set_low_water(rtc::ChannelKind k, std::uint64_t t) override {
    return p_->set_low_water(k, t);
  }
  tavro::support::Result<void, rtc::ChannelSendError> send(rtc::ChannelKind k,
                                                           std::span<const std::uint8_t> d,
                                                           bool b) override {
    return p_->send(k, d, b);
  }
  rtc::RtcResult<rtc::TransceiverHandle> add_track(rtc::AddTrackArgs a) override {
    return p_->add_track(std::move(a));
  }
  std::vector<rtc::TransceiverInfo> transceivers() override { return p_->transceivers(); }
  rtc::RtcResult<void> set_codec_preferences(rtc::TransceiverHandle h,
                                             std::vector<rtc::CodecCapability> c) override {
    return p_->set_codec_preferences(h, std::move(c));
  }
  rtc::RtcResult<rtc::SenderParameters> sender_parameters(rtc::TransceiverHandle h) override {
    return p_->sender_parameters(h);
  }
  rtc::RtcResult<void> set_sender_encodings(rtc::TransceiverHandle h,
                                            rtc::SenderParameters p) override {
    return p_->set_sender_encodings(h, std::move(p));
  }
  rtc::RtcResult<void> attach_track(rtc::TransceiverHandle h,
                                    std::shared_ptr<rtc::LocalTrack> t) override {
    return p_->attach_track(h, std::move(t));
  }
  rtc::RtcResult<void> set_sending_track(rtc::TransceiverHandle h,
                                         std::shared_ptr<rtc::LocalTrack> t) override {
    return p_->set_sending_track(h, std::move(t));
  }
  void close() override { p_->close(); }
  rtc::RtcResult<void> bind_audio_epoch(rtc::AudioEpoch e) override {
    return p_->bind_audio_epoch(e);
  }
  rtc::RtcTask<rtc::ConnectionStats> get_stats() override { return p_->get_stats(); }
  rtc::RtcResult<std::optional<rtc::VideoCodec>> video_codec_in_use(
      rtc::TransceiverHandle h) override {
    return p_->video_codec_in_use(h);
  }
  rtc::RtcResult<void> set_remote_video_sink(rtc::TransceiverHandle h,
                                             std::shared_ptr<rtc::RemoteVideoSink> s) override {
    return p_->set_remote_video_sink(h, std::move(s));
  }
  rtc::RtcResult<void> set_remote_audio_sink(rtc::TransceiverHandle h,
                                             std::shared_ptr<rtc::RemoteAudioSink> s) override {
    return p_->set_remote_audio_sink(h, std::move(s));
  }

 private:
  std::unique_ptr<rtc::RtcPeer> p_;
  // Shared, so that the destructor can still unregister when the connection outlives the `Call`
  // that made the registry.
  std::shared_ptr<PeerRegistry> registry_;
};

// The native factory whose connections register themselves.
class RegisteringFactory final : public rtc::RtcFactory {
 public:
  RegisteringFactory(std::shared_ptr<rtc::RtcFactory> inner, std::shared_ptr<PeerRegistry> registry,
                     boost::asio::any_io_executor executor)
      : inner_(std::move(inner)), registry_(std::move(registry)), executor_(std::move(executor)) {}
  rtc::RtcResult<std::unique_ptr<rtc::RtcPeer>> create_peer_connection(
      const rtc::IceConfig& config, rtc::RtcEventSink events) override {
    auto peer = inner_->create_peer_connection(config, std::move(events));
    // A failure is passed on as it came, with nothing registered.
    if (!peer) return peer;
    return std::unique_ptr<rtc::RtcPeer>(
        std::make_unique<RegisteredPeer>(std::move(*peer), registry_, executor_));
  }
  rtc::RtcResult<rtc::AudioTrackPair> create_audio_track(std::string_view label) override {
    return inner_->create_audio_track(label);
  }
  rtc::RtcResult<CameraPair> create_camera_source(std::string_view l, std::uint32_t w,
                                                  std::uint32_t h) override {
    return inner_->create_camera_source(l, w, h);
  }
  rtc::RtcResult<ScreenPair> create_screen_source(std::string_view l, std::uint32_t w,
                                                  std::uint32_t h) override {
    return inner_->create_screen_source(l, w, h);
  }
  rtc::RtcResult<std::shared_ptr<rtc::LocalTrack>> create_idle_video_track(
      std::string_view l, std::uint32_t w, std::uint32_t h) override {
    return inner_->create_idle_video_track(l, w, h);
  }
  std::vector<rtc::CodecCapability> sender_capabilities(rtc::MediaKind kind) const override {
    return inner_->sender_capabilities(kind);
  }
  std::uint64_t kept_connection_count() const override { return inner_->kept_connection_count(); }
  bool platform_audio_owned() const override { return inner_->platform_audio_owned(); }
  std::optional<rtc::AudioReading> audio_reading() const override {
    return inner_->audio_reading();
  }
  std::optional<std::pair<rtc::AudioReading, rtc::AudioEpoch>> audio_reading_with_epoch()
      const override {
    return inner_->audio_reading_with_epoch();
  }
  std::optional<rtc::AudioWatch> audio_watch() const override { return inner_->audio_watch(); }
  std::optional<rtc::CaptureRoute> capture_route() const override {
    return inner_->capture_route();
  }

 private:
  std::shared_ptr<rtc::RtcFactory> inner_;
  std::shared_ptr<PeerRegistry> registry_;
  // Copied into the registry with each connection, whose statistics are then read on it, so it has
  // to be the executor of the session that uses this factory.
  boost::asio::any_io_executor executor_;
};

// Counts the camera frames each receiver gets from each sender.
class FrameCounts final : public RemoteVideoSinks {
 public:
  struct Sink final : rtc::RemoteVideoSink {
    std::atomic<std::uint64_t> frames{0};
    // Only the count is shared and no other data is published through it, so relaxed order is
    // enough. The image itself is dropped.
    void on_frame(media::FrameImage) override { frames.fetch_add(1, std::memory_order_relaxed); }
  };
  // Each request adds a new sink and keeps the earlier ones, even for an id seen before. The list
  // shares ownership, so the count of a sink the session has let go of stays readable: 40 frames
  // in an old sink and 10 in its successor make 50 for that sender.
  std::shared_ptr<rtc::RemoteVideoSink> camera_sink(std::string_view id) override {
    std::lock_guard lock(mu_);
    auto sink = std::make_shared<Sink>();
    sinks_.push_back({std::string(id), sink});
    return sink;
  }
  // No sink for screens, so the totals hold camera frames only.
  std::shared_ptr<rtc::RemoteVideoSink> screen_sink(std::string_view) override { return nullptr; }
  // Frames per sending participant; a link whose sink was replaced counts both.
  std::map<std::string, std::uint64_t> totals() {
    std::lock_guard lock(mu_);
    std::map<std::string, std::uint64_t> out;
    for (auto& [id, sink] : sinks_) out[id] += sink->frames.load();
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<Sink>>> sinks_;
};

// The camera's sender of a connection: the second of the call's transceivers
// (microphone, camera, screen).
constexpr std::string_view kCameraMid = "1";

// Camera bytes sent per connection (by its position in the list), and the estimates.
struct SentSample {
  // `bytes` and `estimates` run in parallel, one entry per connection that gave a report. The
  // order is that of the registry's map, which sorts by pointer, so an index means the same
  // connection in two samples as long as none came, went or failed to report in between.
  std::vector<std::uint64_t> bytes;
  std::vector<double> estimates;
  std::uint32_t width = 0, height = 0;
};

// Turns a failed read into an empty value, so that one connection without a report does not spoil
// the others' figures. The caller keeps `peer` alive until the coroutine has finished.
boost::asio::awaitable<std::optional<rtc::ConnectionStats>> read_stats(rtc::RtcPeer* peer) {
  auto r = co_await peer->get_stats();
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

// Adds up the bytes of all camera streams of a connection, so several encodings of one camera
// count together. A connection without such a stream still adds a 0, and a missing estimate
// becomes 0, which keeps the two lists the same length.
SentSample sample_sent(Call& call) {
  SentSample out;
  for (const auto& s : call.stats()) {
    std::uint64_t bytes = 0;
    for (const auto& v : s.outbound_video) {
      if (v.mid != kCameraMid) continue;
      bytes += v.bytes_sent;
      // Keeps the smallest width that is not 0, with the height of that same stream: of the widths
      // 0, 640 and 320, the 0 is skipped, 640 is taken and 320 replaces it.
      if (v.frame_width && (!out.width || v.frame_width < out.width))
        out.width = v.frame_width, out.height = v.frame_height;
    }
    out.bytes.push_back(bytes);
    out.estimates.push_back(s.available_outgoing_bitrate.value_or(0));
  }
  return out;
}

}  // namespace

namespace {
// Reached the signaling server too: a lone session's first view lists nobody before that.
bool all_connected_in(const SessionView& view) {
  if (view.signaling_view != 3) return false;
  return std::all_of(view.participants.begin(), view.participants.end(), [](const auto& p) {
    return p.link_state == 1 && p.verified && p.control_open && !p.incompatible &&
           p.fault == kNoFault;
  });
}
}  // namespace

// Empties the queue and drops every event that is not a state view, so nobody else can read those
// afterwards. Each view goes through `note_phases`, not just the last, so that a phase which held
// only briefly is stamped too. The head count has to match exactly: one participant more than
// `others` also gives false.
bool Party::connected(std::size_t others) {
  while (auto e = started.events.try_pop())
    if (auto* s = std::get_if<ev::StateView>(&*e)) {
      view = s->view;
      note_phases(others);
    }
  return view && view->participants.size() == others && all_connected_in(*view);
}

// Views read here are not passed to `note_phases`, so what they show for the first time gets no
// time stamp from this call. A lone party that has reached the server gives 0, which differs from
// the empty result of one not yet connected.
std::optional<std::size_t> Party::connected_others() {
  while (auto e = started.events.try_pop())
    if (auto* s = std::get_if<ev::StateView>(&*e)) view = s->view;
  if (!view || !all_connected_in(*view)) return std::nullopt;
  return view->participants.size();
}

// Stamps each phase once, at the first view that shows it, and leaves it alone if the link later
// drops. The time is that of reading the event, so it is only as fine as the caller's polling. The
// slots are listed, verified, link up and control channel open; nothing forces them to fill in
// that order.
void Party::note_phases(std::size_t others) {
  if (!view) return;
  const auto now = Clock::now();
  for (const auto& p : view->participants) {
    auto& link = link_phases[p.id];
    const bool reached[4] = {true, p.verified, p.link_state == 1, p.control_open};
    for (std::size_t i = 0; i < 4; ++i)
      if (reached[i] && !link[i]) link[i] = now;
  }
  // The phases of the party as a whole need the full list. With `others` at 3 and a single
  // verified participant listed so far, the checks below would hold for that one and stamp the
  // phase while two are still missing.
  if (view->participants.size() != others) return;
  const auto all = [&](auto pred) {
    return std::all_of(view->participants.begin(), view->participants.end(), pred);
  };
  const bool reached[4] = {true, all([](const auto& p) { return p.verified; }),
                           all([](const auto& p) { return p.link_state == 1; }),
                           all([](const auto& p) { return p.control_open; })};
  for (std::size_t i = 0; i < 4; ++i)
    if (reached[i] && !phases[i]) phases[i] = now;
}

void PeerRegistry::add(rtc::RtcPeer* peer, boost::asio::any_io_executor executor) {
  std::lock_guard lock(mu_);
  peers_.emplace(peer, std::move(executor));
}

void PeerRegistry::remove(rtc::RtcPeer* peer) {
  std::lock_guard lock(mu_);
  peers_.erase(peer);
}

std::vector<rtc::ConnectionStats> PeerRegistry::stats() {
  // Read on the executor, as the sessions use their connections; the lock
  // keeps every connection alive until its report is in.
  std::lock_guard lock(mu_);
  // The reads run one after another and block the calling thread. A connection whose read fails
  // adds no entry, so the result can be shorter than the map.
  std::vector<rtc::ConnectionStats> out;
  for (const auto& [peer, executor] : peers_) {
    auto report = boost::asio::co_spawn(executor, read_stats(peer), boost::asio::use_future);
    // Waited for in full: the read holds the connection by a plain pointer.
    if (auto r = report.get()) out.push_back(std::move(*r));
  }
  return out;
}

Call::Call() {
  // `rt_` is declared before `server_`, so it is ready here and is destroyed after the server that
  // runs on it. If the start fails, `url_` stays empty and `ready()` returns false.
  auto s = signal_server::SignalServer::start(rt_.executor(), signal_server::ServerOptions{});
  if (!s) return;
  server_ = std::move(*s);
  url_ = server_->url();
}

Call::Call(std::string server_url) : url_(std::move(server_url)) {}

Call::~Call() {
  // Null when the sessions use a server at a given URL, which is not this object's to stop.
  if (server_) server_->stop();
}

// Makes a new room for every call, so the parties of two joins do not meet; to add sessions to a
// room, use `join_room` with its secret. Without a secret the result is empty, which callers
// notice by comparing its size with `n`.
std::vector<Party> Call::join(
    std::size_t n, const std::function<std::shared_ptr<RemoteVideoSinks>(std::size_t)>& video,
    CameraSize camera) {
  const auto secret = core::InviteCode::generate();
  if (!secret) return {};
  return join_room(secret->str(), 0, n, video, camera);
}

// Starts the sessions one by one and returns without waiting for them to connect. The index
// selects the pool, the display name and the video sinks: `first` 4 with `n` 2 makes pools 0 to 5
// and starts "Bench 4" and "Bench 5" on the last two. A later call with the same index reuses its
// pool.
std::vector<Party> Call::join_room(
    const std::string& secret, std::size_t first, std::size_t n,
    const std::function<std::shared_ptr<RemoteVideoSinks>(std::size_t)>& video,
    CameraSize camera) {
  std::vector<Party> parties;
  make_pools(first + n);
  for (std::size_t i = first; i < first + n; ++i) {
    const auto executor = session_rt_[i]->executor();
    SessionConfig config;
    config.room_secret = secret;
    config.display_name = "Bench " + std::to_string(i);
    config.app_version = "0.19.2";
    config.connector = websocket_connector(executor);
    config.settings.signaling.url = url_;
    config.peer_links = session_link_starter(executor);
    if (video) {
      config.camera_on = true;
      config.camera_size = camera;
      config.remote_video_sinks = video(i);
    }
    // One factory per session, since it carries that session's executor, but one registry for all
    // of them.
    auto factory = std::make_shared<RegisteringFactory>(
        rtc::native::NativeRtcFactory::create_for_tests(executor, {{"127.0.0.1"}}), registry_,
        executor);
    if (microphones_)
      if (auto made = factory->create_audio_track("qev-audio-0"); made && made->source) {
        // The source is handed over before the next line moves the whole pair into the config. If
        // no track could be made, the session starts without this one.
        microphones_->add(made->source);
        config.audio_track = std::move(*made);
      }
    auto r = start_call_session(std::move(config), factory, SessionModules::make({}),
                                SessionRuntime{executor, nullptr, nullptr});
    // Stops at the first failure and returns those already started. The caller sees fewer than `n`
    // parties and still has to pass them to `leave`.
    if (!r) break;
    parties.push_back(Party{std::move(r).value(), nullptr, {}, {}});
  }
  return parties;
}

// The thread starts at once and uses the mutex and the list, which works because `thread_` is
// declared last: they are built before it and destroyed after it has been stopped and joined.
NoiseMicrophones::NoiseMicrophones() : thread_([this](std::stop_token stop) { run(stop); }) {}

void NoiseMicrophones::add(std::shared_ptr<rtc::RtcAudioSource> source) {
  std::lock_guard lock(mu_);
  sources_.push_back(std::move(source));
}

// The thread may still hold its own copy of the list, so a source can live on until the current
// block has been pushed.
void NoiseMicrophones::clear() {
  std::lock_guard lock(mu_);
  sources_.clear();
}

// Makes one block of noise every 10 ms and pushes it to all sources, so every microphone hears the
// same samples and the cost of making them does not grow with the number of sessions.
void NoiseMicrophones::run(const std::stop_token& stop) {
  constexpr std::uint32_t kRate = 48'000;
  // 48,000 / 100 = 480 samples, which is 10 ms of one channel.
  constexpr std::size_t kBlock = kRate / 100;
  // Must not start at 0: the shifts map 0 to itself, and the noise would be silence.
  std::uint32_t x = 2'463'534'242u;  // xorshift: the same noise every run
  double b0 = 0, b1 = 0, b2 = 0;     // a pink filter over white noise
  auto next = Clock::now();
  while (!stop.stop_requested()) {
    // A new block each round, because the sources receive a shared pointer; refilling the old one
    // could change samples still in use.
    auto block = std::make_shared<std::vector<std::int16_t>>(kBlock);
    for (auto& sample : *block) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      // The 32 bits are read as a signed number and divided by 2^31, which gives -1 up to just
      // below 1: a quarter of the unsigned range, 0x40000000, becomes 0.5.
      const double white = double(static_cast<std::int32_t>(x)) / 2147483648.0;
      b0 = 0.99765 * b0 + white * 0.0990460;
      b1 = 0.96300 * b1 + white * 0.2965164;
      b2 = 0.57000 * b2 + white * 1.0526913;
      const double pink = (b0 + b1 + b2 + white * 0.1848) / 3.5;
      // Clamped before the cast, as a value outside the 16-bit range has no defined or useful
      // result. A `pink` of 0.5 gives 0.15 x 32767, cut to 4915.
      sample = static_cast<std::int16_t>(std::clamp(pink * 0.3, -1.0, 1.0) * 32767);
    }
    // The list is copied under the lock and pushed to outside it, so a slow push does not hold up
    // `add` or `clear`.
    std::vector<std::shared_ptr<rtc::RtcAudioSource>> live;
    {
      std::lock_guard lock(mu_);
      live = sources_;
    }
    for (const auto& s : live) static_cast<void>(s->push(rtc::AudioFrame{block, kRate, 1}));
    // Counted on from the last due time, not from now, so the time spent on a block does not add
    // up: after 2 ms of work the thread sleeps 8. When it is late, `sleep_until` returns at once
    // and the thread catches up.
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
}

// Only ever adds, so an index keeps its pool for the life of the `Call`. The vector holds
// pointers, so growing it does not move runtimes in use.
void Call::make_pools(std::size_t n) {
  while (session_rt_.size() < n) session_rt_.push_back(std::make_unique<signal::testing::Runtime>(4));
}

// Tells every session to leave before waiting for any, so they finish side by side. The command
// has to go out before the handle is moved into the wait, and the waits run on the server's
// runtime, not on the pools of the sessions being ended.
void Call::leave(std::vector<Party>& parties) {
  std::vector<std::future<void>> done;
  for (auto& p : parties) {
    p.started.handle.send(cmd::Leave{});
    done.push_back(boost::asio::co_spawn(rt_.executor(),
                                         EngineHandle::wait_finished(std::move(p.started.handle)),
                                         boost::asio::use_future));
  }
  // The limit counts anew for each party, so several stuck ones add up to 30 s each. A party that
  // is late is reported, and the loop goes on.
  for (std::size_t i = 0; i < done.size(); ++i)
    if (done[i].wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      std::fprintf(stderr, "a session did not finish within 30 s of leaving (party %zu of %zu)\n", i,
                   done.size());
  parties.clear();
  // Empties the list for the whole `Call`, not just for the sources of these parties.
  if (microphones_) microphones_->clear();
}

// Polls the parties until all are connected in the same round. `parties` has to hold everyone in
// the room, since each must see exactly `size() - 1` others. An empty list gives true at once.
bool all_connected(std::vector<Party>& parties) {
  const auto until = Clock::now() + kLimit;
  while (Clock::now() < until) {
    bool all = true;
    // `connected` stands before `&& all` so that it runs for every party. The other way round, the
    // first one not ready would stop the rest from reading their events and stamping their phases
    // in this round.
    for (auto& p : parties) all = p.connected(parties.size() - 1) && all;
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// User and system time of all threads together: 1.5 s of user and 0.25 s of system time give 1.75.
// Callers use the difference of two readings.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Adds the switches where a thread gave up the processor itself and those where it was taken off
// it.
std::uint64_t process_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return std::uint64_t(u.ru_nvcsw) + std::uint64_t(u.ru_nivcsw);
}

std::optional<double> audio_call_cpu(Call& call, std::size_t n, int seconds) {
  // Has to come before the join, as `join_room` gives a session a microphone only if the noise
  // already exists. It stays on for later joins of the same `Call`.
  call.speak();
  auto parties = call.join(n);
  if (parties.size() != n || !all_connected(parties)) {
    call.leave(parties);
    return std::nullopt;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu_before = process_cpu_seconds();
  const auto wall_before = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // The time that really passed, since a sleep can last longer than asked.
  const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
  const double cpu = process_cpu_seconds() - cpu_before;
  call.leave(parties);
  // With 2 s of CPU time in 10 s and 4 sessions this is 100 x 2 / 10 / 4 = 5 percent of a core.
  // The process total also holds the noise thread and a signaling server running in it.
  return 100 * cpu / wall / double(n);
}

// Runs the warm-up and the measured seconds in one loop, so the cameras do not pause in between.
// `fps` has to be at least 1, as the frame interval is divided by it.
std::optional<CameraFigures> camera_call(Call& call, std::size_t n, int fps,
                                         std::optional<rtc_bridge::test::Picture> kind, int width,
                                         int height, int seconds) {
  // One counter per receiver: `counts[i]` holds what session `i` gets, split by sender.
  std::vector<std::shared_ptr<FrameCounts>> counts;
  for (std::size_t i = 0; i < n; ++i) counts.push_back(std::make_shared<FrameCounts>());
  auto parties = call.join(
      n, [&](std::size_t i) { return counts[i]; },
      CameraSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)});
  if (parties.size() != n || !all_connected(parties)) {
    call.leave(parties);
    return std::nullopt;
  }
  auto totals = [&] {
    std::vector<std::map<std::string, std::uint64_t>> all;
    for (auto& c : counts) all.push_back(c->totals());
    return all;
  };
  std::vector<std::shared_ptr<PacedFrameSink>> cameras;
  for (auto& p : parties) cameras.push_back(p.started.handle.local_media()->camera_sink);
  const auto size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // Four bytes a pixel, all 128. Every flat frame shares this one buffer, so sending it costs no
  // drawing.
  auto pixels = std::make_shared<const std::vector<std::uint8_t>>(size * 4, 128);
  std::optional<rtc_bridge::test::MovingPicture> picture;
  if (kind) picture.emplace(*kind, width, height);
  const auto begin = Clock::now();
  std::vector<std::map<std::string, std::uint64_t>> before(n);
  SentSample sent_before;
  double cpu_before = 0;
  std::uint64_t switches_before = 0;
  auto wall_before = begin;
  // At 30 frames a second and 10 seconds this makes 330 frames: the first 30 are the warm-up, and
  // the readings are taken just before frame 30.
  for (int i = 0; i < (seconds + 1) * fps; ++i) {
    // Each due time is worked out from `begin`, so late wake-ups do not add up.
    const auto tick = begin + std::chrono::microseconds(1'000'000 / fps) * i;
    std::this_thread::sleep_until(tick);
    // The statistics read comes before the CPU, switch and clock readings, and after them at the
    // end, so that its own cost stays out of those differences.
    if (i == fps) {
      before = totals();
      sent_before = sample_sent(call);
      cpu_before = process_cpu_seconds();
      switches_before = process_switches();
      wall_before = Clock::now();
    }
    // The due time, not the time of waking, so the time stamps stay evenly spaced and are the same
    // for all cameras.
    const auto t =
        std::chrono::duration_cast<std::chrono::nanoseconds>(tick.time_since_epoch()).count();
    rtc::CameraFrame frame{pixels, static_cast<std::uint32_t>(width),
                           static_cast<std::uint32_t>(height),
                           static_cast<std::uint32_t>(width) * 4, rtc::kPixelBgra};
    // Drawn once per tick and shared by all cameras. The stride is that of the I420 luma plane,
    // one byte a pixel, against four for the grey frame.
    if (picture)
      frame = {std::make_shared<const std::vector<std::uint8_t>>(picture->i420(i)),
               static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
               static_cast<std::uint32_t>(width), rtc::kPixelI420};
    for (auto& cam : cameras)
      if (cam) cam->deliver({t, frame});
  }
  const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
  const double cpu = process_cpu_seconds() - cpu_before;
  const auto switches = process_switches() - switches_before;
  const auto after = totals();
  const auto sent_after = sample_sent(call);
  CameraFigures f;
  f.fps_min = 1e9;
  double sum = 0;
  std::uint64_t received = 0;
  // One link per pair of receiver and sender: three sessions that each get both others' cameras
  // make 6. A sender first seen after the warm-up counts from 0, and one whose sink got no frame
  // counts with a rate of 0.
  for (std::size_t i = 0; i < n; ++i)
    for (auto& [id, frames] : after[i]) {
      const auto was = before[i].find(id);
      const auto got = frames - (was == before[i].end() ? 0 : was->second);
      received += got;
      const double rate = double(got) / wall;
      f.fps_min = std::min(f.fps_min, rate);
      sum += rate;
      ++f.links;
    }
  f.fps_mean = f.links ? sum / double(f.links) : 0;
  if (!f.links) f.fps_min = 0;
  // One camera sender per connection; connections made in between are not compared.
  if (sent_after.bytes.size() == sent_before.bytes.size() && !sent_after.bytes.empty()) {
    f.kbps_min = 1e9;
    double kbps = 0, estimates = 0;
    for (std::size_t i = 0; i < sent_after.bytes.size(); ++i) {
      // From 1,000,000 to 2,250,000 bytes in 10 s is 1,250,000 x 8 / 10 / 1000 = 1000 kbit/s. The
      // `min` gives 0 where a counter went down; the unsigned subtraction would otherwise wrap to
      // a huge number.
      const double rate =
          double(sent_after.bytes[i] - std::min(sent_after.bytes[i], sent_before.bytes[i])) * 8 /
          wall / 1000;
      f.kbps_min = std::min(f.kbps_min, rate);
      kbps += rate;
      // The value of the last sample, not a difference, as an estimate is a rate already.
      estimates += sent_after.estimates[i] / 1000;
    }
    f.kbps_mean = kbps / double(sent_after.bytes.size());
    f.estimate_kbps_mean = estimates / double(sent_after.bytes.size());
  }
  f.width = sent_after.width;
  f.height = sent_after.height;
  f.cpu_percent_per_person = 100 * cpu / wall / double(n);
  f.switches_per_frame = received ? double(switches) / double(received) : 0;
  call.leave(parties);
  return f;
}

}  // namespace qev::engine::bench
