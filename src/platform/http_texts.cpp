// The HTTPS client's texts (status phrases, error texts) and its checks of
// what a request may carry.

#include "platform/http_engine.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "base/ascii.hpp"

namespace quorvane_lib::platform::http {

namespace detail {

// The phrases are string literals, so the pointer stays valid and must not be freed. Codes missing
// from the table, such as 306 or 599, give null, and status_line puts its own words in their
// place.
const char* reason(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

// Builds the text from the kind and then appends the URL if there is one: a body error for a URL u
// reads "request or response body error for url (u)". The after_head flag matters only for a
// cancelled transfer.
Error make_error(ErrorKind kind, std::string url, bool after_head) {
  Error error;
  error.kind = kind;
  error.url = std::move(url);
  switch (kind) {
    case ErrorKind::builder: error.text = "builder error"; break;
    case ErrorKind::request:
    case ErrorKind::head_timeout: error.text = "error sending request"; break;
    case ErrorKind::body:
    case ErrorKind::over_cap: error.text = "request or response body error"; break;
    case ErrorKind::decode: error.text = "error decoding response body"; break;
    case ErrorKind::status: error.text = "HTTP status error"; break;
    // A cancellation is worded by how far the transfer got: before the response head it reads as a
    // failed send, after it as a broken body.
    case ErrorKind::cancelled:
      error.text = after_head ? "request or response body error" : "error sending request";
      break;
  }
  // The head time-out shares its text with an ordinary send failure, so the kind and this flag are
  // what tell the two apart.
  if (kind == ErrorKind::head_timeout) error.timeout = true;
  // The parameter was moved from above, so only error.url still holds the address.
  if (!error.url.empty()) error.text += " for url (" + error.url + ")";
  return error;
}

// The number is kept in the error besides being in its text. For 404 the text starts "HTTP status
// client error (404 Not Found)".
Error status_error(std::uint16_t status, const std::string& url) {
  Error error;
  error.kind = ErrorKind::status;
  error.status = status;
  error.url = url;
  // Everything below 500 is worded as a client error, a 3xx included; which statuses count as
  // errors is for the caller to decide.
  error.text = std::string(status < 500 ? "HTTP status client error (" : "HTTP status server error (") +
               status_line(status) + ")";
  if (!url.empty()) error.text += " for url (" + url + ")";
  return error;
}

bool token_char(unsigned char c) {
  if (base::ascii::is_digit(static_cast<char>(c)) || base::ascii::is_alpha(static_cast<char>(c))) return true;
  // strchr also matches the terminating zero of its list, so without the second test a NUL byte
  // would pass as a token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// all_of is true for an empty range, so emptiness has to be refused separately.
bool valid_token(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return token_char(static_cast<unsigned char>(c)); });
}

// A header value may hold visible bytes, spaces and tabs; a line break or
// another control byte would let a value start a header of its own.
bool valid_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up would be negative and fall below 0x20; the cast
    // lets UTF-8 text through.
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// Line ends are cut at the back only, so " text/html\r\n" becomes "text/html". The result is a
// view into the caller's buffer and lives no longer than that.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

std::size_t count_certificates(std::string_view pem) {
  // The BIO reads straight from the caller's bytes without copying them, so they must outlast the
  // loop.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  std::size_t count = 0;
  // Text outside the PEM blocks is skipped. The count ends at the first read that fails, be it the
  // end of the input or a block that does not parse.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++count;
    X509_free(cert);
  }
  BIO_free(bio);
  // The loop can only end on a failed read, which leaves an entry in this thread's OpenSSL error
  // queue; a later TLS call could take it for its own failure.
  ERR_clear_error();
  return count;
}

}  // namespace detail

// 404 gives "404 Not Found"; 599, which has no phrase, gives "599 <unknown status code>".
std::string status_line(std::uint16_t status) {
  const char* text = detail::reason(status);
  return std::to_string(status) + " " + (text ? text : "<unknown status code>");
}

}  // namespace quorvane_lib::platform::http
