// The update check: the configured endpoints, asked one after another.
#include <array>

#include <fmt/format.h>

#include "http_client.hpp"
#include "qev/log/log.hpp"
#include "qev/updater/target.hpp"

namespace qev::updater {

using impl::kLog;
using tavro::support::err;
using tavro::support::Result;
using K = UpdaterErrorKind;

namespace {

// An answer nested deeper than this is not taken for a manifest.
constexpr int kMaxJsonDepth = 64;

struct TooDeep {};

std::optional<nlohmann::json> parse_bounded_json(const std::string& text) {
  try {
    return nlohmann::json::parse(text,
                                 [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
                                   if (depth > kMaxJsonDepth) throw TooDeep{};
                                   return true;
                                 });
  } catch (const TooDeep&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// What the check keeps of one endpoint's answer.
struct Answer {
  std::optional<http::ResponseHead> head;
  std::string body;
};

}  // namespace

std::string percent_encode_version(std::string_view version_text) {
  std::string out;
  for (unsigned char c : version_text) {
    if (c <= 0x1f || c == 0x7f || c == '+' || c >= 0x80)
      out += fmt::format("%{:02X}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

Result<Url, UpdaterError> endpoint_address(const Url& endpoint, std::string_view version_text,
                                           std::string_view target, std::string_view arch,
                                           std::string_view bundle_type) {
  std::string text = endpoint.text;
  const std::array<std::string_view, 4> values = {version_text, target, arch, bundle_type};
  static constexpr std::array<std::string_view, 4> kEncoded = {
      "%7B%7Bcurrent_version%7D%7D", "%7B%7Btarget%7D%7D", "%7B%7Barch%7D%7D",
      "%7B%7Bbundle_type%7D%7D"};
  static constexpr std::array<std::string_view, 4> kPlain = {"{{current_version}}", "{{target}}",
                                                             "{{arch}}", "{{bundle_type}}"};
  for (std::size_t i = 0; i < 4; ++i) replace_all(text, kEncoded[i], values[i]);
  for (std::size_t i = 0; i < 4; ++i) replace_all(text, kPlain[i], values[i]);
  auto url = parse_absolute_url(text);
  if (!url) return err(UpdaterError::wrap(K::UrlParse, url.error()));
  return std::move(*url);
}

boost::asio::awaitable<Result<std::optional<Update>, UpdaterError>> Updater::check() const {
  HeaderList request_headers = headers;
  if (!impl::has_header(request_headers, "Accept"))
    request_headers.emplace_back("Accept", "application/json");
  const std::string version_text = percent_encode_version(to_text(current_version));
  const std::string target_name = target ? *target : std::string(kTargetOs);
  const PackageKind kind = build_package_kind();

  std::optional<UpdaterError> last_error;
  std::optional<RemoteRelease> release;
  nlohmann::json raw_json;
  // One client serves every endpoint: nothing in it depends on the address.
  auto client =
      impl::updater_client(transport, config, transport.check_limit, timeout, proxy, no_proxy);
  if (!client) co_return err(std::move(client).error());
  for (const Url& endpoint : endpoints) {
    auto address =
        endpoint_address(endpoint, version_text, target_name, arch, bundle_type_name(kind));
    if (!address) co_return err(std::move(address).error());
    QEV_DEBUG(kLog).msg("checking for updates {}", address->text);

    Answer answer;
    const std::size_t limit = transport.max_manifest_bytes;
    http::BodySink sink{
        [&answer](const http::ResponseHead& head) -> std::optional<http::HttpError> {
          answer.head = head;
          // Only a successful answer's body is read.
          if (head.status < 200 || head.status > 299)
            return http::HttpError::of(http::HttpErrorKind::Aborted, "not a successful status");
          return std::nullopt;
        },
        [&answer, limit](std::span<const std::uint8_t> data) -> std::optional<http::HttpError> {
          if (answer.body.size() + data.size() > limit) {
            return http::HttpError::of(
                http::HttpErrorKind::Body,
                fmt::format("error decoding response body: larger than {} bytes", limit));
          }
          answer.body.append(data.begin(), data.end());
          return std::nullopt;
        }};
    auto response =
        co_await client->get(address->text, impl::to_http_headers(request_headers), sink);

    if (!answer.head) {
      auto e = UpdaterError::wrap(K::HttpClient, response.error().message);
      QEV_ERROR(kLog).msg("failed to check for updates: {}", text(e));
      last_error = std::move(e);
      continue;
    }
    const unsigned status = answer.head->status;
    if (status == 204) {
      QEV_DEBUG(kLog).msg("update endpoint returned 204 No Content");
      co_return std::optional<Update>{};
    }
    if (status < 200 || status > 299) {
      QEV_ERROR(kLog)
          .u64("status", status)
          .msg("update endpoint did not respond with a successful status code");
      continue;
    }
    if (!response) co_return err(UpdaterError::wrap(K::HttpClient, response.error().message));
    auto json = parse_bounded_json(answer.body);
    if (!json)
      co_return err(UpdaterError::wrap(K::HttpClient,
                                       "error decoding response body: the answer is not JSON"));
    QEV_DEBUG(kLog).msg("update response: {}", json->dump());
    raw_json = std::move(*json);
    auto read = RemoteRelease::read(answer.body);
    if (!read) {
      QEV_ERROR(kLog).msg("failed to deserialize update response: {}", text(read.error()));
      last_error = std::move(read).error();
      continue;
    }
    QEV_DEBUG(kLog).msg("parsed release response {}", debug_form(*read));
    last_error.reset();
    release = std::move(*read);
    break;
  }

  if (last_error) co_return err(std::move(*last_error));
  if (!release) co_return err(UpdaterError::plain(K::NoValidRelease));
  // Chosen for every release read, newer or not, so a manifest without this
  // program's entry is reported even when it offers nothing new.
  auto entry = select_platform(*release, kind);
  if (!entry) co_return err(std::move(entry).error());

  bool is_update = false;
  if (version_comparator)
    is_update = version_comparator(current_version, *release);
  else if (config.allowDowngrades)
    is_update = compare(release->version, current_version) != 0;
  else
    is_update = compare(release->version, current_version) > 0;
  if (!is_update) co_return std::optional<Update>{};

  Update u;
  u.current_version = to_text(current_version);
  u.version = to_text(release->version);
  u.date = release->pub_date;
  u.body = release->notes;
  u.raw_json = std::move(raw_json);
  u.target = target_name;
  u.download_url = std::move(entry->url);
  u.signature = std::move(entry->signature);
  u.headers = headers;
  u.proxy = proxy;
  u.no_proxy = no_proxy;
  u.config = config;
  u.app_name = app_name;
  u.program_path = program_path;
  u.program_folder = program_folder;
  u.launch_args = launch_args;
  u.transport = transport;
  u.on_before_exit = on_before_exit;
  u.install_settings = install_settings;
  co_return std::optional<Update>(std::move(u));
}

}  // namespace qev::updater
