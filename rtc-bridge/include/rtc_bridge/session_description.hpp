#pragma once
// Session descriptions and ICE candidates. Both are checked line by line
// before the stack sees them, because the stack's own parser accepts nearly
// anything; a refusal carries the offending line and a description in the SDP
// parse error text form (errors.hpp).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "rtc_bridge/enums.hpp"
#include "rtc_bridge/errors.hpp"

namespace rtc_bridge {

class SessionDescription {
 public:
  SdpType type() const { return type_; }
  // The SDP text as the stack serializes the description.
  std::string stringify() const { return sdp_; }
  // A deep copy (used by the peer connection, not offered to the backend).
  std::unique_ptr<SessionDescription> clone() const;

  // Internal: wraps text the stack produced itself.
  static std::unique_ptr<SessionDescription> from_stack(SdpType type, std::string sdp);

 private:
  SessionDescription(SdpType type, std::string sdp) : type_(type), sdp_(std::move(sdp)) {}
  SdpType type_;
  std::string sdp_;
};

// Text is cut at its first NUL character.
Fallible<std::unique_ptr<SessionDescription>> create_session_description(SdpType type,
                                                                          std::string_view sdp);

class IceCandidate {
 public:
  // "candidate:..." as the stack writes it.
  std::string candidate() const { return candidate_; }
  std::string sdp_mid() const { return mid_; }
  std::int32_t sdp_mline_index() const { return mline_index_; }

  // Internal: a candidate the stack gathered.
  static std::shared_ptr<IceCandidate> from_stack(std::string mid, std::int32_t mline_index,
                                                  std::string candidate);
  // Internal: marks the candidate as handed to a peer connection; true the first time.
  bool take();

 private:
  IceCandidate(std::string mid, std::int32_t mline_index, std::string candidate)
      : mid_(std::move(mid)), mline_index_(mline_index), candidate_(std::move(candidate)) {}
  std::string mid_;
  std::int32_t mline_index_;
  std::string candidate_;
  std::atomic<bool> taken_{false};
};

// `candidate` may carry the "a=" prefix; texts are cut at their first NUL.
Fallible<std::shared_ptr<IceCandidate>> create_ice_candidate(std::string_view mid,
                                                             std::int32_t mline_index,
                                                             std::string_view candidate);

// A copy of one candidate, as reported in candidate-pair events.
class Candidate {
 public:
  explicit Candidate(std::string candidate) : candidate_(std::move(candidate)) {}
  std::string candidate() const { return candidate_; }

 private:
  std::string candidate_;
};

}  // namespace rtc_bridge
