#pragma once
// Catalogue prices. A price member is a JSON number or a decimal text; the
// services send text ("0", "0.0000015"). One grammar serves both questions
// asked of it, "is this a usable price" and "is this price zero":
//
//   [+-]? ( digits ( "." digits? )? | "." digits ) ( [eE] [+-]? digits )?
//
// matched over the whole text: no white space, no hexadecimal, no "inf" or
// "nan", and "." as the decimal point whatever the locale.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvane_lib::providers {

struct Price {
  double value = 0;   // never negative (negative zero is read as 0)
  bool zero = false;  // exactly zero: for text, every digit before the exponent is 0
};

// A text of the grammar above, read exactly; none for other text. Values too
// large for a double are infinite; a positive value too small for one keeps
// `zero` false (it is not free) and reads as the smallest positive double.
struct DecimalText {
  bool negative = false;
  bool zero = false;
  double magnitude = 0;  // may be infinite
};
std::optional<DecimalText> decimal_text(std::string_view text);

// A non-negative finite price: a JSON number, or a text of the grammar,
// whose value is finite and not below zero. None for anything else (null,
// booleans, arrays, objects, negative values, overflow, other text).
std::optional<Price> price(const nlohmann::json& member);

// A price object that means free of charge: an object with `prompt` and
// `completion` members, each of whose members other than `currency` and
// `discount` is a price equal to zero.
bool free(const nlohmann::json& pricing);

}  // namespace quorvane_lib::providers
