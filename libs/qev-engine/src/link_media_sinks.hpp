#pragma once
// The remote media consumers of one peer link: the call service's sinks for
// the peer's audio, camera and screen, and the audio sink last handed out,
// which is the peer's received audio as the session's tap check sees it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "qev/engine/config.hpp"
#include "qev/session/link_context.hpp"

namespace qev::engine::impl {

class ReceivedAudio {
 public:
  void set(std::shared_ptr<rtc::RemoteAudioSink> sink);
  std::shared_ptr<rtc::RemoteAudioSink> sink() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<rtc::RemoteAudioSink> sink_;
};

// None when the session was given no sinks (a contact chat, or a caller without playout).
std::shared_ptr<session::RemoteMediaSinks> link_media_sinks(const SessionContext& context,
                                                            std::shared_ptr<ReceivedAudio> received);

// The received audio of a link: only while its connection is connected.
std::optional<MediaHandle> received_audio_handle(const rtc::RtcPeer* connection, const ReceivedAudio& received,
                                                 std::uint64_t link_number);

}  // namespace qev::engine::impl
