#pragma once
// The HTTP client's one error: a kind for code to branch on and the text the
// callers pass on unchanged.
#include <string>
#include <string_view>

namespace qev::http {

enum class HttpErrorKind {
  Build,            // the client or the URL cannot be used
  SchemeNotAllowed, // the URL's scheme is not one the client allows
  Resolve,          // the name lookup failed
  NotPublic,        // the destination is not public (permission denied)
  Connect,
  Tls,
  Timeout,          // connect limit, whole-request limit or no data for too long
  Redirect,         // the redirect rule refused to go on
  Request,          // sending the request or reading the response head
  Body,             // reading the body
  Aborted,          // the body sink stopped the transfer
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Request;
  std::string message;

  static HttpError of(HttpErrorKind k, std::string m) { return HttpError{k, std::move(m)}; }
};

std::string_view text(HttpErrorKind kind);
inline const std::string& text(const HttpError& e) { return e.message; }

}  // namespace qev::http
