#pragma once
// Random identifiers from the system's random source (OpenSSL's): the ids of
// operations, checkpoints, temporary files and task branches, and the state
// of a browser sign-in. A failing random source is not something to go on
// without, so it throws.

#include <span>
#include <string>

namespace quorvane_lib::base {

// A new random version-4 UUID, hyphenated, lower case, written into `out`,
// so the caller decides where the text lives (a wiped buffer, say).
void write_random_uuid(std::span<char, 36> out);

// The same as a text (36 characters).
std::string random_uuid();

// A new random UUID's 32 hexadecimal digits, lower case, without hyphens.
std::string random_uuid_digits();

}  // namespace quorvane_lib::base
