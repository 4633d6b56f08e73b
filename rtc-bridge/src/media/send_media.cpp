#include "peer_connection/pc_core.hpp"

namespace rtc_bridge::impl {

void attach_send_media(PcCore&, TransceiverState&) {}
void detach_all_media(PcCore&) {}

}  // namespace rtc_bridge::impl
