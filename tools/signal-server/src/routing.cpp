// Reading the dial request and routing the frames of one participant.
#include "qev/log/log.hpp"
#include "qev/proto/envelope.hpp"
#include "qev/proto/text_checks.hpp"
#include "session.hpp"
#include "tavro/support/encoding.hpp"

namespace qev::signal_server::impl {

namespace {

// application/x-www-form-urlencoded value; nullopt on a broken escape.
std::optional<std::string> form_decode(std::string_view s) {
  // Decodes left to right. "%41" becomes 'A': the loop consumes the two digits with i += 2 and its
  // own ++i passes the percent sign.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      auto byte = tavro::support::hex_decode(s.substr(i + 1, 2));
      // Rejects an escape cut off by the end of the text. For "%4", i is 0 and the size 2, so i +
      // 2 >= size holds.
      if (i + 2 >= s.size() || !byte) return std::nullopt;
      out += static_cast<char>(byte->front());
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Ids of up to six characters come back unchanged; "abcdefgh" becomes "abcdef-", the dash marking
// the cut.
std::string short_participant(std::string_view id) {
  // Enough to tell the few participants of a room apart in a developer's log.
  constexpr std::size_t kShown = 6;
  if (id.size() <= kShown) return std::string(id);
  return std::string(id.substr(0, kShown)) + "-";
}

std::optional<DialRequest> parse_dial_target(std::string_view target) {
  const std::size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query =
      q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  // Splits at the last slash, so a prefix is allowed: "/v1/room/abc" gives "/v1/room" before it
  // and "abc" as the room.
  const std::size_t last = path.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  const std::string_view before = path.substr(0, last);
  if (!before.ends_with("/room")) return std::nullopt;
  DialRequest d;
  // The room is taken as written, with no form decoding, unlike the query values below.
  d.room = std::string(path.substr(last + 1));
  bool have_pid = false;
  bool have_name = false;
  std::size_t start = 0;
  // start may equal the size after a trailing '&'. That yields one empty pair, which matches no
  // name and is ignored.
  while (start <= query.size() && !query.empty()) {
    const std::size_t amp = query.find('&', start);
    const std::string_view pair =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const std::size_t eq = pair.find('=');
    auto name = form_decode(pair.substr(0, eq));
    auto value =
        form_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // A broken escape in any parameter rejects the whole target, even where the name is not one
    // used here.
    if (!name || !value) return std::nullopt;
    // The first occurrence wins; later duplicates and unknown names fall through. displayName may
    // be absent, participantId may not.
    if (*name == "participantId" && !have_pid) {
      d.participant_id = std::move(*value);
      have_pid = true;
    } else if (*name == "displayName" && !have_name) {
      d.display_name = std::move(*value);
      have_name = true;
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  if (!have_pid || !proto::is_participant_id_text(d.participant_id) ||
      !proto::is_room_id_text(d.room))
    return std::nullopt;
  return d;
}

// Returns the error text for the sender, or nullopt when there is nothing to answer. The caller's
// read loop sends that error, retries the addressees in `held`, and only then acts on `leave`.
std::optional<std::string> route_frame(ServerCore& core, const DialRequest& who, const Peer* self,
                                       const Sender& sender, const std::string& text, bool& leave,
                                       std::vector<Held>& held) {
  // Recorded before any check, so the test view also shows frames that are rejected below.
  core.record_received(who.participant_id, text);
  auto read = proto::Envelope::read_json(text);
  if (!read) return std::string(kInvalidJson);
  const proto::Envelope& e = read.value();
  if (auto checked = e.validate(proto::EnvelopeDirection::Outbound); !checked)
    return std::string(kInvalidJson) + ": " + proto::text(checked.error());
  if (e.roomId != who.room) return std::string(kWrongRoom);
  // No participant speaks as another.
  if (!e.from || *e.from != who.participant_id) return std::string(kWrongSender);

  // Type and size only: no field of the frame, and participants by a short id.
  QEV_DEBUG(kRelayLog)
      .text("type", proto::text(e.type))
      .u64("bytes", text.size())
      .text("from", short_participant(who.participant_id))
      .text("to", e.to ? short_participant(*e.to) : std::string("(room)"))
      .msg("frame from participant");
  switch (e.type) {
    case proto::EnvelopeType::Join:
      core.rooms.joined(who.room, who.participant_id, self, *e.participant);
      return std::nullopt;
    case proto::EnvelopeType::Leave:
      leave = true;
      return std::nullopt;
    default:
      // Passes on the original text rather than a rewritten envelope. A missing addressee is only
      // logged; the sender gets no error for it.
      if (!core.rooms.relay(who.room, who.participant_id, e.to, text, sender, held)) {
        QEV_DEBUG(kRelayLog).msg("addressee is not in the room: frame dropped");
      }
      return std::nullopt;
  }
}

}  // namespace qev::signal_server::impl
