// The far peer of the shaped-link test (run inside the far namespace): answers
// the offer it reads, sends its own media back, and prints its figures when
// asked. Usage: rtc_bridge_shaped_peer <local address>; lines on stdin/stdout.
#include <nlohmann/json.hpp>

#include <iostream>
#include <mutex>

#include "shaped_side.hpp"

using namespace rtc_bridge;
using namespace rtc_bridge::test;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: rtc_bridge_shaped_peer <local address>\n";
    return 2;
  }
  // Candidates are reported through a callback that may run beside the reading loop, so a line is
  // written and flushed under one lock; two mixed lines would not parse at the other end.
  std::mutex out_mu;
  auto say = [&](const nlohmann::json& message) {
    std::lock_guard lock(out_mu);
    std::cout << shaped_line(message) << std::flush;
  };
  // The block ends the side, its media and its connection before main returns, while the lock and
  // say, which its callback uses, still exist.
  int status = 0;
  {
    ShapedSide side(argv[1], [&](std::shared_ptr<IceCandidate> c) {
      say({{"candidate", c->candidate()}, {"mid", c->sdp_mid()}, {"mline", c->sdp_mline_index()}});
    });
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty() || line[0] != '@') continue;
      // With exceptions off, bad JSON gives a discarded value, which the object check below skips.
      const auto message = nlohmann::json::parse(line.substr(1), nullptr, false);
      if (!message.is_object()) continue;
      if (message.contains("offer")) {
        auto offer = create_session_description(SdpType::Offer, message.value("offer", ""));
        // The tracks are added after the offer is applied, so they can take up the transceivers it
        // created. The chain stops at the first step that fails.
        auto answer =
            offer.ok() && side.set_remote_description(std::move(*offer)) && side.add_tracks()
                ? create_answer(*side.pc)
                : Outcome{};
        if (!answer.success) {
          status = 1;
          say({{"error", "could not answer"}});
          break;
        }
        const std::string text = answer.description->stringify();
        // Gathering starts here, so candidate lines can go out before the answer; the near side
        // holds them until it has applied the answer.
        set_local(*side.pc, std::move(answer.description));
        say({{"answer", text}});
      } else if (message.contains("candidate")) {
        side.add_remote_candidate(message.value("mid", ""), message.value("mline", 0),
                                  message.value("candidate", ""));
      } else if (message.contains("start")) {
        side.start_media();
        say({{"started", true}});
      } else if (message.contains("figures")) {
        say({{"figures", side.figures()}});
      } else if (message.contains("quit")) {
        break;
      }
    }
  }
  return status;
}
