/*
 * Gives each error kind a short fixed name; the views point at string literals and so never
 * dangle.
 */
#include "qev/http/error.hpp"

namespace qev::http {

std::string_view text(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Build: return "build";
    case HttpErrorKind::SchemeNotAllowed: return "scheme not allowed";
    case HttpErrorKind::Resolve: return "resolve";
    case HttpErrorKind::NotPublic: return "not public";
    case HttpErrorKind::Connect: return "connect";
    case HttpErrorKind::Tls: return "tls";
    case HttpErrorKind::Timeout: return "timeout";
    case HttpErrorKind::Redirect: return "redirect";
    case HttpErrorKind::Request: return "request";
    case HttpErrorKind::Body: return "body";
    case HttpErrorKind::Aborted: return "aborted";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast. Without a default
  // case, compilers can warn about a missing kind.
  return "request";
}

}  // namespace qev::http
