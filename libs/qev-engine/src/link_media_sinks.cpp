/*
 * Connects a peer link's incoming media to the sinks supplied by the caller, and remembers the
 * audio sink last handed out. That remembered sink later becomes a media handle, but only while
 * the connection is up. A mutex guards it, so setting and reading may happen on different threads.
 */
#include "link_media_sinks.hpp"

#include "qev/session/rtc_link_hooks.hpp"

namespace qev::engine::impl {

void ReceivedAudio::set(std::shared_ptr<rtc::RemoteAudioSink> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

std::shared_ptr<rtc::RemoteAudioSink> ReceivedAudio::sink() const {
  std::lock_guard lock(mu_);
  return sink_;
}

std::shared_ptr<session::RemoteMediaSinks> link_media_sinks(const SessionContext& context,
                                                            std::shared_ptr<ReceivedAudio> received) {
  auto audio = context.remote_audio_sinks;
  auto video = context.remote_video_sinks;
  // One kind of sink is enough; the consumer for the missing kind stays unset.
  if (!audio && !video) return nullptr;
  session::RtcRemoteMediaSinks::Consumers consumers;
  if (audio)
    consumers.audio = [audio, received = std::move(received)](std::string_view peer) {
      // Recorded even when null, so the remembered sink matches what was handed out.
      auto sink = audio->audio_sink(peer);
      if (received) received->set(sink);
      return sink;
    };
  if (video)
    consumers.video = [video](std::string_view peer, std::uint8_t kind) {
      // Kind 1 is the camera; any other value goes to the screen sink.
      return kind == 1 ? video->camera_sink(peer) : video->screen_sink(peer);
    };
  return std::make_shared<session::RtcRemoteMediaSinks>(std::move(consumers));
}

std::optional<MediaHandle> received_audio_handle(const rtc::RtcPeer* connection, const ReceivedAudio& received,
                                                 std::uint64_t link_number) {
  // A null connection counts as not connected.
  if (!connection || connection->connection_state() != rtc::PeerConnectionState::Connected) return std::nullopt;
  auto sink = received.sink();
  if (!sink) return std::nullopt;
  return MediaHandle{std::move(sink), nullptr, nullptr, link_number};
}

}  // namespace qev::engine::impl
