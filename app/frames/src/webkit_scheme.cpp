// WebKitGTK side of the `qev-frames` scheme.
#include "qev/app/frames/webkit_scheme.hpp"

#include <vector>

#include "qev/app/frames/protocol.hpp"
#include "qev/app/frames/state.hpp"

namespace qev::app::frames {

namespace {

// Handed to WebKit as the user data of the scheme callback; it lives until the destroy function
// given at registration deletes it.
struct SchemeContext {
  std::shared_ptr<FramesState> state;
  WindowLabelOf label_of;
};

// Carries one answer from the thread that produced it to the main loop.
struct PendingAnswer {
  WebKitURISchemeRequest* request;  // one reference, released after finishing
  SchemeResponse response;
};

// Runs once as a main loop source and takes ownership of the PendingAnswer. It has to return
// G_SOURCE_REMOVE: a second run would use the deleted answer.
gboolean finish_on_main(gpointer data) {
  std::unique_ptr<PendingAnswer> answer(static_cast<PendingAnswer*>(data));
  SchemeResponse& r = answer->response;
  // The body moves into a vector of its own on the heap, so that GBytes can point at its storage
  // without a copy. The vector is deleted when the last reference to the bytes goes, which can be
  // after this function has returned, since the stream holds one too.
  auto* body = new std::vector<std::uint8_t>(std::move(r.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(),
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, r.status, nullptr);
  if (auto type = r.header("content-type"))
    webkit_uri_scheme_response_set_content_type(response, std::string(*type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(answer->request, response);
  // Gives back the references created here; the one on the request was taken by webkit_responder
  // for this answer.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
  g_object_unref(answer->request);
  return G_SOURCE_REMOVE;
}

// Always through the main loop (never run in place on the calling thread,
// which g_main_context_invoke would do when the loop is not running).
void on_main(GSourceFunc fn, gpointer data) {
  // Default priority rather than the lower one g_idle_add uses, so answers do not wait behind idle
  // work.
  g_idle_add_full(G_PRIORITY_DEFAULT, fn, data, nullptr);
}

// The label stays empty when the request has no web view; the handler then gets an empty label,
// not one from the page.
void on_frames_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* context = static_cast<SchemeContext*>(data);
  std::string label;
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request))
    label = context->label_of(view);
  handle_frames_request(context->state, label, scheme_request_from_webkit(request),
                        webkit_responder(request));
}

}  // namespace

// A missing Origin header stays nullopt, which the handler can tell from an empty one. A null
// method counts as GET and a null URI as an empty string.
SchemeRequest scheme_request_from_webkit(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::optional<std::string> origin;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
    if (const char* value = soup_message_headers_get_one(headers, "Origin")) origin = value;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  return SchemeRequest::from_uri(method ? method : "GET", uri ? uri : "", std::move(origin));
}

// Holds one reference on the request for as long as any copy of the responder exists. The deleter
// may run on any thread, so it posts the release to the main loop instead of calling
// g_object_unref itself.
Responder webkit_responder(WebKitURISchemeRequest* request) {
  g_object_ref(request);
  auto held = std::shared_ptr<WebKitURISchemeRequest>(request, [](WebKitURISchemeRequest* r) {
    // An unanswered responder gives its reference back on the main thread.
    on_main(
        [](gpointer p) -> gboolean {
          g_object_unref(p);
          return G_SOURCE_REMOVE;
        },
        r);
  });
  // The answer takes a second reference, which finish_on_main releases. The one in `held` is
  // released separately, so the order in which the two sources run does not matter.
  return Responder([held](SchemeResponse response) {
    g_object_ref(held.get());
    on_main(finish_on_main, new PendingAnswer{held.get(), std::move(response)});
  });
}

void register_frames_scheme(WebKitWebContext* context, std::shared_ptr<FramesState> state,
                            WindowLabelOf label_of) {
  const std::string scheme(kFramesScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure keeps secure pages from treating requests to the scheme as mixed content; CORS enabled
  // lets a page of another origin send cross-origin requests to it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_frames_request,
                                         new SchemeContext{std::move(state), std::move(label_of)},
                                         [](gpointer p) { delete static_cast<SchemeContext*>(p); });
}

}  // namespace qev::app::frames
