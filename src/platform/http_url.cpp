/*
 * Splits URL text into a lower-case scheme and host, a port and a form fit for display. The text
 * must pass a byte check and the base reader before it goes into a libcurl URL handle, from which
 * the pieces are read back. A failed step yields none, except that an unreadable port stays 0.
 */
#include "platform/http_url.hpp"

#include "base/ascii.hpp"
#include "base/url.hpp"

#include <curl/curl.h>

#include <memory>

namespace quorvane_lib::platform::http::url {
namespace {

struct UrlDeleter {
  void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};

// libcurl allocates the string it returns, so it is copied and released with curl_free here.
std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

std::optional<Parts> parse(std::string_view text) {
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  // What is an absolute URL with a host is our reader's rule; the transport's
  // own parser then gives the host, the port and the display form it will
  // use, so the check and the connection never disagree.
  const auto read = base::url::read(text, base::url::Slashes::any);
  if (!read || read->host.empty()) return std::nullopt;
  if (!curl_ready()) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string owned(text);
  // The flag admits schemes libcurl has no transfer support for; callers compare the scheme
  // themselves.
  if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  Parts parts;
  auto scheme = part(handle.get(), CURLUPART_SCHEME);
  auto host = part(handle.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  parts.scheme = std::move(*scheme);
  base::ascii::lower_in_place(parts.scheme);
  parts.host = std::move(*host);
  // "[::1]" becomes "::1", the form inet_pton accepts when the proxy exceptions are matched.
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  base::ascii::lower_in_place(parts.host);
  // With the default-port flag, an https URL without a port gives 443.
  if (auto port = part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    if (port->size() <= 5) {
      if (const auto value = base::ascii::decimal<std::uint16_t>(*port)) parts.port = *value;
    }
  }
  // Setting a part to null removes it. This must come before the URL is read back, or the display
  // form would carry the credentials.
  curl_url_set(handle.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(handle.get(), CURLUPART_OPTIONS, nullptr, 0);
  auto display = part(handle.get(), CURLUPART_URL);
  if (!display) return std::nullopt;
  parts.display = std::move(*display);
  return parts;
}

}  // namespace quorvane_lib::platform::http::url
