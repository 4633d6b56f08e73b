/*
 * Runs one HTTP request through libcurl's multi interface, with Asio doing the waiting. start
 * configures the handles; from then on libcurl says through on_socket and on_timer_request what to
 * wait for, and on_ready and the timer feed events back through action. Response bytes arrive in
 * on_header and on_write, which pass them to the sink or leave a reason to stop in stop_error_ or
 * redirect_. action picks up libcurl's end message, complete turns it and those members into one
 * HopOutcome, and finish frees libcurl before handing that over. The members have no lock and rely
 * on the strand.
 */
#include "transfer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "url_parts.hpp"

namespace qev::http::impl {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// A response with more header lines than this is refused: a server cannot
// make us keep an unbounded list.
constexpr std::size_t kMaxHeaders = 256;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Cuts the view without copying, so the result points into the caller's buffer. Line ends are cut
// at the back, which turns a bare "\r\n" into the empty line that on_header takes as the end of
// the head.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Reads the three characters after the first space: in "HTTP/1.1 404 Not Found" the space is at 8,
// and positions 9 to 11 build 4, 40, 404. A line that is too short or has a non-digit there gives
// 0.
unsigned parse_status(std::string_view line) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  unsigned v = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    char c = line[i];
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// Codes with a case of their own mean the same at both stages; the rest depend on after_head. A
// connection lost before the head is thus Request and one lost in the body is Body, but a timeout
// stays Timeout.
HttpErrorKind kind_of(CURLcode rc, bool after_head) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpErrorKind::Resolve;
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return HttpErrorKind::Tls;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpErrorKind::SchemeNotAllowed;
    case CURLE_URL_MALFORMAT:
      return HttpErrorKind::Build;
    default:
      return after_head ? HttpErrorKind::Body : HttpErrorKind::Request;
  }
}

// A shared_ptr must own the object before start runs, because the waits capture
// shared_from_this(). Those captures keep the transfer alive while a wait is pending.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(asio::any_io_executor strand, HopInput in, std::function<void(HopOutcome)> done)
      : strand_(strand),
        curl_timer_(strand),
        stall_timer_(strand),
        in_(std::move(in)),
        done_(std::move(done)) {}
  ~Transfer() { release_curl(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void start() {
    global_init();
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    if (!multi_ || !easy_)
      return finish(failure(HttpErrorKind::Build, "could not create a transfer"));
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Transfer::socket_cb);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Transfer::timer_cb);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);

    const ClientSettings& s = *in_.settings;
    std::string schemes;
    for (const auto& scheme : s.schemes) schemes += (schemes.empty() ? "" : ",") + scheme;
    curl_easy_setopt(easy_, CURLOPT_URL, in_.url.c_str());
    if (in_.post_body) {
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(in_.post_body->size()));
      // libcurl keeps this pointer instead of copying the body, unlike string options such as the
      // URL, so in_.post_body must stay untouched until release_curl. The separate size lets a
      // body contain zero bytes.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, in_.post_body->data());
      // No "Expect: 100-continue" round: a server that ignores it would cost a second.
      header_list_ = curl_slist_append(header_list_, "Expect:");
    } else {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, schemes.c_str());
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, schemes.c_str());
    if (!s.user_agent.empty()) curl_easy_setopt(easy_, CURLOPT_USERAGENT, s.user_agent.c_str());
    for (const auto& h : in_.headers) {
      // "Name;" is libcurl's way to send a header with an empty value.
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      header_list_ = curl_slist_append(header_list_, line.c_str());
    }
    if (header_list_) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!s.extra_trust_pem.empty()) {
      curl_blob blob{const_cast<char*>(s.extra_trust_pem.data()), s.extra_trust_pem.size(),
                     CURL_BLOB_COPY};
      curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (s.no_proxy) {
      // An empty string also turns off proxies named in environment variables; an unset option
      // would let them apply.
      curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    } else if (s.proxy) {
      curl_easy_setopt(easy_, CURLOPT_PROXY, s.proxy->c_str());
      curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");
    }
    // Without this, a proxy's own 200 reply to CONNECT would reach on_header and be delivered as
    // the response head.
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // A used-up limit must not be passed as 0, which libcurl reads as no limit: 0 or -5 ms becomes
    // 1.
    if (in_.timeout)
      curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<std::int64_t>(in_.timeout->count(), 1)));
    if (s.connect_timeout)
      curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(s.connect_timeout->count()));
    if (in_.pinned) {
      // An empty list is not the same as no list: here nothing may be connected to, while an unset
      // list leaves the lookup to libcurl.
      if (in_.pinned->empty())
        return finish(failure(HttpErrorKind::Resolve, "no address to connect to"));
      pin_addresses();
    }
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);

    last_data_ = Clock::now();
    if (s.stall_timeout) arm_stall();
    // This sends nothing yet: libcurl asks for a timeout through timer_cb, and its expiry leads to
    // the first call of action. The callbacks and their data pointers must be set before this
    // point.
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK)
      return finish(failure(HttpErrorKind::Build, "could not start the transfer"));
  }

 private:
  // State of one libcurl socket. reading and writing mark a wait under way, so that arm starts at
  // most one per direction; what holds libcurl's latest request.
  struct Watch {
    asio::posix::stream_descriptor sd;
    int what = 0;
    // The system reuses descriptor numbers after a close. A late handler that carries gen 3 is
    // ignored once the same number belongs to a watch with gen 4.
    std::uint64_t gen = 0;
    bool reading = false;
    bool writing = false;
  };

  // The static callbacks run inside a libcurl call and recover the Transfer from the user-data
  // pointer. Nothing they reach may free the handles or call curl_multi_socket_action.
  static int socket_cb(CURL*, curl_socket_t fd, int what, void* self, void*) {
    static_cast<Transfer*>(self)->on_socket(fd, what);
    return 0;
  }
  static int timer_cb(CURLM*, long ms, void* self) {
    static_cast<Transfer*>(self)->on_timer_request(ms);
    return 0;
  }
  static curl_socket_t open_socket_cb(void* self, curlsocktype, curl_sockaddr* address) {
    return static_cast<Transfer*>(self)->open_socket(*address);
  }
  static std::size_t header_cb(char* p, std::size_t size, std::size_t n, void* self) {
    return static_cast<Transfer*>(self)->on_header(std::string_view(p, size * n));
  }
  static std::size_t write_cb(char* p, std::size_t size, std::size_t n, void* self) {
    return static_cast<Transfer*>(self)->on_write(p, size * n);
  }

  // libcurl matches a pin by the host name as it will use it, which is not
  // the URL parser's text for an IDN name (libcurl connects to its xn-- form)
  // nor readable for a name starting with '-' (a pin removal): the connection
  // goes to a name of our own, pinned to the checked addresses.
  void pin_addresses() {
    static constexpr const char* kPinnedName = "pinned.qev.invalid";
    // With port 443, an IPv4 address A and an IPv6 address B, the entry reads
    // "pinned.qev.invalid:443:A,[B]". The brackets keep the colons of B apart from the separators.
    std::string pin = fmt::format("{}:{}:", kPinnedName, in_.port);
    for (std::size_t i = 0; i < in_.pinned->size(); ++i) {
      const auto& a = (*in_.pinned)[i];
      pin += (i > 0 ? "," : "") + (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string());
    }
    resolve_list_ = curl_slist_append(resolve_list_, pin.c_str());
    // The empty host and port in front match whatever the URL says. This changes just where the
    // connection goes: the Host header and the TLS name check still use the URL's host.
    const std::string connect_to = fmt::format("::{}:{}", kPinnedName, in_.port);
    connect_to_list_ = curl_slist_append(connect_to_list_, connect_to.c_str());
    curl_easy_setopt(easy_, CURLOPT_RESOLVE, resolve_list_);
    curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, connect_to_list_);
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");  // checked addresses are reached directly
    curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &Transfer::open_socket_cb);
    curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
  }

  // The last word on where a connection goes: the address libcurl is about to
  // connect to must be one that was checked.
  curl_socket_t open_socket(const curl_sockaddr& address) {
    std::optional<asio::ip::address> target;
    if (address.family == AF_INET && address.addrlen >= sizeof(sockaddr_in)) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&address.addr);
      target = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    } else if (address.family == AF_INET6 && address.addrlen >= sizeof(sockaddr_in6)) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
      target = asio::ip::address_v6(bytes);
    }
    if (!target ||
        std::find(in_.pinned->begin(), in_.pinned->end(), *target) == in_.pinned->end()) {
      // libcurl sees a failed socket and may try the next address. The flag lets complete report
      // NotPublic if the transfer fails in the end.
      refused_address_ = true;
      return CURL_SOCKET_BAD;
    }
    return ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
  }

  void on_socket(curl_socket_t fd, int what) {
    if (finished_) return;
    if (what == CURL_POLL_REMOVE) {
      // Releasing the descriptor aborts its pending waits; their handlers then find no watch, or
      // one with another gen, and return.
      if (auto it = watches_.find(fd); it != watches_.end()) {
        it->second->sd.release();  // libcurl closes its own sockets
        watches_.erase(it);
      }
      return;
    }
    auto& w = watches_[fd];
    if (!w) w.reset(new Watch{asio::posix::stream_descriptor(strand_, fd), 0, ++next_gen_});
    w->what = what;
    arm(fd);
  }

  // Starts the waits that libcurl wants and that are not running yet. An Asio wait fires once, so
  // on_ready comes back here after an event.
  void arm(curl_socket_t fd) {
    auto it = watches_.find(fd);
    if (it == watches_.end()) return;
    Watch& w = *it->second;
    if ((w.what & CURL_POLL_IN) && !w.reading) {
      w.reading = true;
      wait(fd, w, true);
    }
    if ((w.what & CURL_POLL_OUT) && !w.writing) {
      w.writing = true;
      wait(fd, w, false);
    }
  }

  void wait(curl_socket_t fd, Watch& w, bool read) {
    auto handler = [self = shared_from_this(), fd, gen = w.gen, read](error_code ec) {
      self->on_ready(fd, gen, read, ec);
    };
    // Asio waits for readiness edges: a socket that is ready already (data
    // libcurl left unread) would never see one, so look first.
    pollfd p{fd, static_cast<short>(read ? POLLIN : POLLOUT), 0};
    if (::poll(&p, 1, 0) > 0) {
      // Posted, not called directly: wait can run inside socket_cb, and libcurl must not be
      // entered again from its own callback.
      asio::post(strand_, [handler] { handler(error_code{}); });
      return;
    }
    w.sd.async_wait(
        read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
        handler);
  }

  void on_ready(curl_socket_t fd, std::uint64_t gen, bool read, error_code ec) {
    if (finished_) return;
    auto it = watches_.find(fd);
    if (it == watches_.end() || it->second->gen != gen) return;
    (read ? it->second->reading : it->second->writing) = false;
    if (ec == asio::error::operation_aborted) return;
    // This call can erase the watch through on_socket, so it is not used afterwards; arm looks fd
    // up again.
    action(fd, ec ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
    if (!finished_) arm(fd);
  }

  // The multi handle has a single timer: a new request replaces the old one and a negative value
  // removes it. Even 0 goes through the timer, because action must not run inside this callback.
  void on_timer_request(long ms) {
    if (finished_) return;
    curl_timer_.cancel();
    if (ms < 0) return;
    curl_timer_.expires_after(std::chrono::milliseconds(ms));
    curl_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec && !self->finished_) self->action(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void action(curl_socket_t fd, int mask) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, mask, &running);
    int left = 0;
    // complete frees both handles through finish, so finished_ has to be tested before the message
    // queue is read again.
    while (!finished_) {
      CURLMsg* m = curl_multi_info_read(multi_, &left);
      if (!m) break;
      if (m->msg == CURLMSG_DONE) complete(m->data.result);
    }
  }

  // Arriving data moves last_data_ but leaves the timer alone. With a limit of 1000 ms and data at
  // 400 ms, the timer fires at 1000, finds 600 ms of silence and is set again for 1400.
  void arm_stall() {
    stall_timer_.expires_at(last_data_ + *in_.settings->stall_timeout);
    stall_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->finished_) return;
      const auto limit = *self->in_.settings->stall_timeout;
      if (Clock::now() - self->last_data_ >= limit) {
        self->finish(self->failure(
            HttpErrorKind::Timeout,
            fmt::format("operation timed out: no data received for {} ms", limit.count())));
        return;
      }
      self->arm_stall();
    });
  }

  // Returning 0 for a line makes libcurl abort the transfer. The reason waits in stop_error_ or
  // redirect_ until complete reads it, since the handles cannot be freed inside a callback.
  std::size_t on_header(std::string_view raw) {
    last_data_ = Clock::now();
    if (head_delivered_) return raw.size();  // trailers of a chunked body
    std::string_view line = trim(raw);
    if (raw.starts_with("HTTP/")) {
      status_ = parse_status(line);
      // A new status line starts a new head: headers of an interim reply must not mix with those
      // of the final response.
      headers_.clear();
      return raw.size();
    }
    if (line.empty()) {
      if (status_ < 200) return raw.size();  // an interim response; the real one follows
      return end_of_head() ? raw.size() : 0;
    }
    if (raw.front() == ' ' || raw.front() == '\t') {  // a folded continuation line
      if (!headers_.empty()) headers_.back().value += " " + std::string(line);
      return raw.size();
    }
    // Tested before the append, so 256 entries fit and the next header line is refused.
    if (headers_.size() >= kMaxHeaders) {
      stop_error_ = failure(HttpErrorKind::Request, "too many response headers").error;
      return 0;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return raw.size();
    headers_.push_back(Header{std::string(trim(line.substr(0, colon))),
                              std::string(trim(line.substr(colon + 1)))});
    return raw.size();
  }

  // Decides what becomes of a response once its headers are in. False aborts before the body is
  // read, for a followed redirect as well as for an error. A Stop decision falls through, and the
  // 3xx response goes to the sink as the final one.
  bool end_of_head() {
    ResponseHead head{status_, std::move(headers_), in_.url};
    if (status_ >= 300 && status_ < 400 && in_.redirect) {
      if (auto location = head.header("location")) {
        // A Location that does not parse leaves the response as the final one.
        if (auto target = resolve_reference(in_.url, *location)) {
          auto decision = in_.redirect(*target);
          if (decision.action == RedirectAction::Follow) {
            redirect_ = std::move(*target);
            redirect_status_ = status_;
            return false;
          }
          if (decision.action == RedirectAction::Error) {
            stop_error_ = HttpError::of(
                HttpErrorKind::Redirect,
                fmt::format("error following redirect for url ({}): {}", in_.url, decision.error));
            return false;
          }
        }
      }
    }
    head_ = std::move(head);
    // Set before on_head runs: from here on failure words its errors as body errors, and further
    // header lines count as trailers.
    head_delivered_ = true;
    if (in_.sink->on_head) {
      if (auto e = in_.sink->on_head(head_)) {
        stop_error_ = std::move(*e);
        return false;
      }
    }
    return true;
  }

  // The bytes lie in libcurl's buffer and are valid during the call, so a sink that needs them
  // later has to copy them.
  std::size_t on_write(const char* p, std::size_t n) {
    last_data_ = Clock::now();
    if (in_.sink->on_data) {
      if (auto e = in_.sink->on_data(std::span(reinterpret_cast<const std::uint8_t*>(p), n))) {
        stop_error_ = std::move(*e);
        return CURL_WRITEFUNC_ERROR;
      }
    }
    return n;
  }

  HopOutcome failure(HttpErrorKind kind, std::string detail) const {
    HopOutcome o;
    o.error = HttpError::of(
        kind, head_delivered_
                  ? fmt::format("error reading response body: {}", detail)
                  : fmt::format("error sending request for url ({}): {}", in_.url, detail));
    return o;
  }

  // The order of the tests matters. When on_header or on_write stops the transfer, rc is just the
  // write error this caused, so redirect_ and stop_error_ come first. refused_address_ counts with
  // a failing rc alone, because one address may be refused and another still connect.
  void complete(CURLcode rc) {
    HopOutcome o;
    if (redirect_) {
      o.redirect = std::move(redirect_);
      o.redirect_status = redirect_status_;
    } else if (stop_error_) {
      o.error = std::move(stop_error_);
    } else if (rc != CURLE_OK && refused_address_) {
      o.error = HttpError::of(HttpErrorKind::NotPublic, "webhook destination is not public");
    } else if (rc == CURLE_OK && head_delivered_) {
      o.head = std::move(head_);
    } else if (rc == CURLE_OK) {
      o = failure(HttpErrorKind::Request, "the server sent no response head");
    } else {
      o = failure(kind_of(rc, head_delivered_),
                  errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(rc));
    }
    finish(std::move(o));
  }

  // The first call wins, as release_curl sets finished_. It must not be called from a libcurl
  // callback, because it frees the handles in use. done runs last, when no libcurl state is left.
  void finish(HopOutcome o) {
    if (finished_) return;
    release_curl();
    curl_timer_.cancel();
    stall_timer_.cancel();
    auto done = std::move(done_);
    done(std::move(o));
  }

  // Asio lets go of the sockets first, because libcurl closes them during its cleanup. The easy
  // handle leaves the multi handle before either is freed, and the lists go last, since libcurl
  // keeps pointers to them without owning them. Nulling the pointers lets the destructor call this
  // again after finish.
  void release_curl() {
    finished_ = true;  // libcurl may call back while it is taken down
    for (auto& [fd, w] : watches_) w->sd.release();
    watches_.clear();
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    easy_ = nullptr;
    multi_ = nullptr;
    curl_slist_free_all(header_list_);
    curl_slist_free_all(resolve_list_);
    curl_slist_free_all(connect_to_list_);
    header_list_ = resolve_list_ = connect_to_list_ = nullptr;
  }

  asio::any_io_executor strand_;
  asio::steady_timer curl_timer_;
  asio::steady_timer stall_timer_;
  HopInput in_;
  std::function<void(HopOutcome)> done_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  curl_slist* resolve_list_ = nullptr;
  curl_slist* connect_to_list_ = nullptr;
  bool refused_address_ = false;
  std::map<curl_socket_t, std::unique_ptr<Watch>> watches_;
  std::uint64_t next_gen_ = 0;
  bool finished_ = false;
  Clock::time_point last_data_{};
  char errbuf_[CURL_ERROR_SIZE] = {};

  unsigned status_ = 0;
  Headers headers_;
  ResponseHead head_;
  bool head_delivered_ = false;
  std::optional<HttpError> stop_error_;
  std::optional<std::string> redirect_;
  unsigned redirect_status_ = 0;
};

}  // namespace

// When the caller is already on the strand, dispatch may run start at once, so done can be called
// before this function returns, for instance when the pinned list is empty.
void start_hop(asio::any_io_executor strand, HopInput in, std::function<void(HopOutcome)> done) {
  auto t = std::make_shared<Transfer>(strand, std::move(in), std::move(done));
  asio::dispatch(strand, [t] { t->start(); });
}

}  // namespace qev::http::impl
