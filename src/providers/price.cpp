/*
 * Reads catalogue prices so that a tiny price is not mistaken for zero. Text is scanned by hand
 * against the grammar, and its digits, not the converted double, decide whether it is zero. The
 * price reader accepts JSON numbers directly and sends strings through that scan, then refuses
 * negative and infinite results. The free-of-charge test asks the price reader about an object's
 * members.
 */
#include "providers/price.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

namespace quorvane_lib::providers {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<DecimalText> decimal_text(std::string_view text) {
  DecimalText out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    out.negative = text[i] == '-';
    ++i;
  }
  const std::size_t mantissa = i;
  std::size_t int_digits = 0;
  while (i < n && digit(text[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && digit(text[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and "-" do not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  const std::size_t mantissa_end = i;
  // The exponent, saturated: only its sign and rough size matter past the
  // range of a double.
  std::int64_t exponent = 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool minus = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
      minus = text[i] == '-';
      ++i;
    }
    if (i == n || !digit(text[i])) return std::nullopt;
    while (i < n && digit(text[i])) {
      // Stops growing at 1,000,000,000 or above, so it stays below ten billion and cannot
      // overflow; the remaining digits are still consumed, so the whole text is checked.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (minus) exponent = -exponent;
  }
  if (i != n) return std::nullopt;

  // The decimal position of the first non-zero digit decides zero, overflow
  // and underflow without trusting a conversion's rounding.
  std::int64_t first_nonzero = -1;
  // Counts digits only, skipping the point. In "0.0000015" the 1 is at position 6, and with one
  // integer digit the order below is 1 - 6 - 1 = -6.
  std::size_t position = 0;
  for (std::size_t k = mantissa; k < mantissa_end; ++k) {
    if (text[k] == '.') continue;
    if (text[k] != '0') {
      first_nonzero = static_cast<std::int64_t>(position);
      break;
    }
    ++position;
  }
  // Settled before the exponent is looked at, so "0e999" is zero too.
  if (first_nonzero < 0) {
    out.zero = true;
    out.magnitude = 0;
    return out;
  }
  // The power of ten of the leading digit.
  const std::int64_t order = static_cast<std::int64_t>(int_digits) - first_nonzero - 1 + exponent;
  if (order > std::numeric_limits<double>::max_exponent10) {
    out.magnitude = std::numeric_limits<double>::infinity();
    return out;
  }
  // Far below the smallest double: the bound is -327, so "1e-400" ends here as a tiny positive
  // value.
  if (order < std::numeric_limits<double>::min_exponent10 - 20) {
    out.magnitude = std::numeric_limits<double>::denorm_min();
    return out;
  }
  // from_chars is locale-independent and takes no sign of "+".
  const char* first = text.data() + mantissa;
  const char* last = text.data() + n;
  double value = 0;
  const auto read = std::from_chars(first, last, value, std::chars_format::general);
  // from_chars leaves `value` untouched when out of range, so the order tells the two cases apart:
  // "9e308" passes the check above and becomes infinity here.
  if (read.ec == std::errc::result_out_of_range) {
    value = order > 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::denorm_min();
  } else if (read.ec != std::errc() || read.ptr != last) {
    return std::nullopt;
  }
  // A non-zero digit was found, so a conversion that gives 0 must not pass for a zero price.
  if (value == 0) value = std::numeric_limits<double>::denorm_min();
  out.magnitude = value;
  return out;
}

std::optional<Price> price(const nlohmann::json& member) {
  // Tested before the signed case because `is_number_integer` is true for unsigned values as well,
  // and the largest of those do not fit an int64.
  if (member.is_number_unsigned()) {
    const auto v = member.get<std::uint64_t>();
    return Price{static_cast<double>(v), v == 0};
  }
  if (member.is_number_integer()) {
    const auto v = member.get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return Price{static_cast<double>(v), v == 0};
  }
  if (member.is_number_float()) {
    const auto v = member.get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    if (v == 0) return Price{0, true};
    if (v < 0) return std::nullopt;
    return Price{v, false};
  }
  if (!member.is_string()) return std::nullopt;
  const auto text = decimal_text(member.get_ref<const std::string&>());
  if (!text) return std::nullopt;
  // Comes before the sign test so that "-0" reads as zero instead of being refused as negative.
  if (text->zero) return Price{0, true};
  if (text->negative || !std::isfinite(text->magnitude)) return std::nullopt;
  return Price{text->magnitude, false};
}

bool free(const nlohmann::json& pricing) {
  if (!pricing.is_object() || !pricing.contains("prompt") || !pricing.contains("completion")) return false;
  for (const auto& [name, member] : pricing.items()) {
    if (name == "currency" || name == "discount") continue;
    // Unfamiliar members count too: a non-zero charge under another name, or a null, means the
    // object is not free.
    const auto p = price(member);
    if (!p || !p->zero) return false;
  }
  return true;
}

}  // namespace quorvane_lib::providers
