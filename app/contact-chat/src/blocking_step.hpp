#pragma once
// Blocking work of the contact chat service: run on the blocking pool, its
// result handed back to the service task as a request.
#include <boost/asio/post.hpp>

#include "qev/app/contact_chat/service.hpp"

namespace qev::app::contact_chat {

template <class T>
void ContactChats::blocking(std::function<T()> job,
                            std::function<void(ContactChats&, std::optional<T>)> then) {
  boost::asio::post(
      deps_.blocking, [job = std::move(job), then = std::move(then), self = self_]() mutable {
        std::optional<T> out;
        try {
          out = job();
        } catch (const std::exception&) {
          out.reset();
        }
        // Dropped (with any reply it carries) when the service is gone.
        self.push(req::Resume{[then = std::move(then), out = std::move(out)](
                                  ContactChats& s) mutable { then(s, std::move(out)); }});
      });
}

}  // namespace qev::app::contact_chat
