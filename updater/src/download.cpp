// The download of an announced update: streamed into a private file under a
// size ceiling, then verified.
#include <fmt/format.h>

#include "http_client.hpp"
#include "qev/updater/signature.hpp"
#include "qev/updater/update.hpp"

namespace qev::updater {

using tavro::support::err;
using tavro::support::Result;
using K = UpdaterErrorKind;

namespace {

// Why the download stopped the transfer itself.
struct Stop {
  std::optional<unsigned> bad_status;
  bool too_large = false;
  std::optional<UpdaterError> io;
};

std::string status_message(unsigned status) {
  auto phrase = http::reason_phrase(status);
  return fmt::format("Download request failed with status: {} {}", status,
                     phrase ? *phrase : "<unknown status code>");
}

}  // namespace

boost::asio::awaitable<Result<DownloadedPackage, UpdaterError>> Update::download(
    OnChunk on_chunk, OnFinish on_finish) const {
  HeaderList request_headers = headers;
  if (!impl::has_header(request_headers, "Accept"))
    request_headers.emplace_back("Accept", "application/octet-stream");
  // The package comes from whatever host the manifest names: it travels over
  // https unless the configuration allows insecure transport.
  if (!config.dangerousInsecureTransportProtocol && download_url.scheme != "https")
    co_return err(UpdaterError::plain(K::InsecureDownload));
  auto client =
      impl::updater_client(transport, config, download_limit(transport), timeout, proxy, no_proxy);
  if (!client) co_return err(std::move(client).error());
  auto file = DownloadedPackage::create(transport.download_folder);
  if (!file) co_return err(std::move(file).error());
  DownloadedPackage package = std::move(*file);

  const std::uint64_t ceiling = transport.max_package_bytes;
  Stop stop;
  std::optional<std::uint64_t> total;
  http::BodySink sink{[&](const http::ResponseHead& head) -> std::optional<http::HttpError> {
                        if (head.status < 200 || head.status > 299) {
                          stop.bad_status = head.status;
                          return http::HttpError::of(http::HttpErrorKind::Aborted,
                                                     "not a successful status");
                        }
                        total = http::announced_length(head);
                        if (total && *total > ceiling) {
                          stop.too_large = true;
                          return http::HttpError::of(http::HttpErrorKind::Aborted, "too large");
                        }
                        return std::nullopt;
                      },
                      [&](std::span<const std::uint8_t> chunk) -> std::optional<http::HttpError> {
                        if (chunk.size() > ceiling - package.size()) {
                          stop.too_large = true;
                          return http::HttpError::of(http::HttpErrorKind::Aborted, "too large");
                        }
                        if (on_chunk) on_chunk(chunk.size(), total);
                        if (auto written = package.append(chunk); !written) {
                          stop.io = std::move(written).error();
                          return http::HttpError::of(http::HttpErrorKind::Aborted, "write failed");
                        }
                        return std::nullopt;
                      }};
  auto response =
      co_await client->get(download_url.text, impl::to_http_headers(request_headers), sink);
  if (stop.bad_status)
    co_return err(UpdaterError::wrap(K::Network, status_message(*stop.bad_status)));
  if (stop.too_large)
    co_return err(UpdaterError::wrap(K::PackageTooLarge, std::to_string(ceiling)));
  if (stop.io) co_return err(std::move(*stop.io));
  if (!response) co_return err(UpdaterError::wrap(K::HttpClient, response.error().message));
  if (on_finish) on_finish();

  auto verified = package.with_bytes([&](std::span<const std::uint8_t> bytes) {
    return verify_update_signature(bytes, signature, config.pubkey, version,
                                   config.requireSignedVersion);
  });
  if (!verified) co_return err(std::move(verified).error());
  co_return std::move(package);
}

}  // namespace qev::updater
