#include "qev/app/updates/media.hpp"

#include "qev/app/engine_bridge/module.hpp"
#include "qev/http/client.hpp"
#include "run_blocking.hpp"
#include "tavro/support/atomic_file.hpp"
#include "tavro/support/media_names.hpp"

namespace qev::app::updates {

namespace fs = std::filesystem;
using tavro::support::err;
using tavro::support::Result;

namespace {

struct Fetched {
  std::optional<unsigned> status;
  bool too_large = false;
  bool head_seen = false;
  std::string body;
  std::optional<http::HttpError> failure;
};

Fetched fetch(const std::string& url, const MediaSettings& s) {
  Fetched f;
  http::ClientBuilder builder;
  builder.timeout(s.timeout).schemes({"https"});
  if (!s.extra_trust_pem.empty()) builder.extra_trust_pem(s.extra_trust_pem);
  auto client = builder.build();
  if (!client) {
    f.failure = client.error();
    return f;
  }
  http::BodySink sink{[&](const http::ResponseHead& head) -> std::optional<http::HttpError> {
                        f.head_seen = true;
                        if (head.status < 200 || head.status > 299) {
                          f.status = head.status;
                          return http::HttpError::of(http::HttpErrorKind::Aborted, "status");
                        }
                        if (auto n = http::announced_length(head); n && *n > s.max_bytes) {
                          f.too_large = true;
                          return http::HttpError::of(http::HttpErrorKind::Aborted, "too large");
                        }
                        return std::nullopt;
                      },
                      [&](std::span<const std::uint8_t> chunk) -> std::optional<http::HttpError> {
                        // Stops as soon as the limit is passed; nothing more is kept.
                        if (chunk.size() > s.max_bytes - f.body.size()) {
                          f.too_large = true;
                          return http::HttpError::of(http::HttpErrorKind::Aborted, "too large");
                        }
                        f.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                        return std::nullopt;
                      }};
  auto response = impl::run_blocking(client->get(url, {}, sink));
  if (!response) f.failure = response.error();
  return f;
}

// Keeps only the folder of `version` under the app folder; files stay.
void prune(const fs::path& app_folder, std::string_view version) {
  std::error_code ec;
  for (fs::directory_iterator it(app_folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind) && !it->is_symlink(kind) && it->path().filename() != version) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

}  // namespace

Result<std::string, std::string> whats_new_media(const fs::path& cache_root, std::string_view app,
                                                 std::string_view version, std::string_view file,
                                                 const MediaSettings& s) {
  if (!tavro::support::valid_media_app(app) || !tavro::support::valid_media_version(version) ||
      !tavro::support::valid_media_file(file))
    return err("invalid media name " + std::string(app) + "/" + std::string(version) + "/" +
               std::string(file));
  const fs::path app_folder = cache_root / app;
  const fs::path cached = app_folder / version / file;
  // Bounded like a download: a cached file over the limit, a link or a FIFO is a miss.
  if (auto hit = tavro::support::read_file(cached, s.max_bytes)) return std::move(hit).value();

  std::string base = s.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url =
      base + "/" + std::string(app) + "/" + std::string(version) + "/" + std::string(file);
  Fetched f = fetch(url, s);
  if (f.status) return err("media request answered " + std::to_string(*f.status));
  if (f.too_large) return err(std::string("media file too large"));
  if (f.failure) {
    return err((f.head_seen ? "media download failed: " : "media request failed: ") +
               f.failure->message);
  }
  // Stored as far as it goes: a unique temporary name beside the file, then a
  // rename, so two formats of one clip never share a staging file.
  std::error_code ec;
  fs::create_directories(cached.parent_path(), ec);
  if (!ec) (void)tavro::support::write_file_atomic(cached, std::string_view(f.body));
  prune(app_folder, version);
  return std::move(f.body);
}

void bind_whats_new_from_native(commands::Dispatch& dispatch) {
  // Nothing here ever opens the release notes for the page.
  dispatch.bind("whats_new_from_native", [](commands::Call call) { call.reply.ok(false); });
}

void bind_media_command(surface::App& app, commands::Dispatch& dispatch, std::string identifier,
                        MediaSettings settings) {
  dispatch.bind("whats_new_media", [&app, identifier, settings](commands::Call call) {
    auto version = commands::arg<std::string>(call, "version");
    if (!version) return call.reply.fail(version.error());
    auto file = commands::arg<std::string>(call, "file");
    if (!file) return call.reply.fail(file.error());
    auto folder = engine_bridge::cache_folder(app, identifier);
    if (!folder) return call.reply.fail(folder.error());
    auto bytes = whats_new_media(*folder / "whatsnew", "qev", *version, *file, settings);
    if (!bytes) return call.reply.fail(bytes.error());
    call.reply.ok_bytes(std::move(bytes).value());
  });
}

}  // namespace qev::app::updates
