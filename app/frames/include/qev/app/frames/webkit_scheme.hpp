#pragma once
// The `qev-frames` scheme on WebKitGTK: registration on a web context and the
// adapters between WebKit's scheme requests and the frames handler. Every
// WebKit call happens on the GTK main thread; answers given on other threads
// are moved there.
#include <functional>
#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "qev/app/frames/scheme.hpp"

namespace qev::app::frames {

class FramesState;

// The label of the window that shows a web view; empty for a view the shell does not know.
using WindowLabelOf = std::function<std::string(WebKitWebView*)>;

// Registers the scheme (CORS-enabled and secure) on `context`. Call once, before any page loads.
void register_frames_scheme(WebKitWebContext* context, std::shared_ptr<FramesState> state,
                            WindowLabelOf label_of);

// The request as plain values (method, path, query and the `origin` header).
SchemeRequest scheme_request_from_webkit(WebKitURISchemeRequest* request);
// A responder that finishes `request` on the GTK main thread.
Responder webkit_responder(WebKitURISchemeRequest* request);

}  // namespace qev::app::frames
