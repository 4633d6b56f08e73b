/*
 * Looks up embedded pages by exact path and derives the content type from the text after the
 * path's last dot.
 */
#include "qev/app/surface/pages.hpp"

#include "pages_data.hpp"

namespace qev::app::surface {

std::string content_type_for(std::string_view path) {
  const auto dot = path.rfind('.');
  // Compared case-sensitively: "/a.js" is served as JavaScript, while "/a.JS" or a path without a
  // dot becomes application/octet-stream.
  const std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  return "application/octet-stream";
}

std::optional<Page> embedded_page(std::string_view path) {
  for (std::size_t i = 0; i < pages::kPageCount; ++i)
    if (pages::kPages[i].path == path) return Page{content_type_for(path), pages::kPages[i].bytes};
  return std::nullopt;
}

}  // namespace qev::app::surface
