#include "rtc_bridge/tracks.hpp"

#include <algorithm>

#include "media/track_core.hpp"
#include "rtc_bridge/runtime.hpp"

namespace rtc_bridge {

MediaStreamTrack::MediaStreamTrack(std::shared_ptr<RtcRuntime> runtime,
                                   std::shared_ptr<impl::TrackCore> core)
    : runtime_(std::move(runtime)), core_(std::move(core)) {}

MediaStreamTrack::~MediaStreamTrack() = default;

MediaType MediaStreamTrack::kind() const { return core_->kind(); }
std::string MediaStreamTrack::id() const { return core_->id(); }
bool MediaStreamTrack::enabled() const { return core_->enabled(); }
bool MediaStreamTrack::set_enabled(bool enabled) { return core_->set_enabled(enabled); }

}  // namespace rtc_bridge

namespace rtc_bridge {


}  // namespace rtc_bridge
