// Build-time packer for the embedded front end.
//
//   quorvane_pack_assets <web build dir> <blob out> <index.cpp out>
//
// Compresses every file of the web build with Brotli into one blob and writes
// a C++ index with each file's key, offset and sizes, plus the CSP source
// ('sha256-<base64>') of every .js file, sorted, so the served policy can
// allow exactly the scripts that were built.
//
// Only script files are hashed, so script written into a page itself (a
// <script> element without src, an on... handler attribute, a javascript:
// address) would be refused by the policy at run time and leave a blank
// window: the packer fails the build on it instead, naming the page and
// line.

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + path.string());
  return out.str();
}

std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string sha256_source(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[i]) != prefix[i]) return false;
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::size_t find_ignoring_case(std::string_view text, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i)
    if (starts_with_ignoring_case(text.substr(i), needle)) return i;
  return std::string_view::npos;
}

// What makes a page run script of its own, and where: the first <script>
// element without src, handler attribute (onload=...) or javascript: address
// of the page, with its line; none when the page only loads script files.
std::optional<std::pair<std::string, std::size_t>> inline_script(std::string_view html) {
  const auto line_of = [&](std::size_t at) {
    return static_cast<std::size_t>(std::count(html.begin(), html.begin() + static_cast<std::ptrdiff_t>(at), '\n')) + 1;
  };
  std::size_t at = 0;
  while ((at = html.find('<', at)) != std::string_view::npos) {
    const std::size_t tag_start = at;
    if (html.substr(at).starts_with("<!--")) {
      const auto end = html.find("-->", at + 4);
      if (end == std::string_view::npos) break;
      at = end + 3;
      continue;
    }
    ++at;
    if (at < html.size() && html[at] == '/') {
      ++at;
      continue;
    }
    std::size_t name_end = at;
    while (name_end < html.size() && !is_space(html[name_end]) && html[name_end] != '>' && html[name_end] != '/')
      ++name_end;
    std::string name;
    for (std::size_t i = at; i < name_end; ++i) name += lower(html[i]);
    if (name.empty() || !(name[0] >= 'a' && name[0] <= 'z')) continue;
    // The attributes, up to the end of the tag.
    at = name_end;
    bool has_src = false;
    while (at < html.size() && html[at] != '>') {
      if (is_space(html[at]) || html[at] == '/') {
        ++at;
        continue;
      }
      const std::size_t attr_start = at;
      while (at < html.size() && !is_space(html[at]) && html[at] != '=' && html[at] != '>') ++at;
      std::string attribute;
      for (std::size_t i = attr_start; i < at; ++i) attribute += lower(html[i]);
      std::string value;
      while (at < html.size() && is_space(html[at])) ++at;
      if (at < html.size() && html[at] == '=') {
        ++at;
        while (at < html.size() && is_space(html[at])) ++at;
        if (at < html.size() && (html[at] == '"' || html[at] == '\'')) {
          const char quote = html[at];
          const auto close = html.find(quote, at + 1);
          const auto end = close == std::string_view::npos ? html.size() : close;
          value = html.substr(at + 1, end - at - 1);
          at = end == html.size() ? end : end + 1;
        } else {
          const std::size_t value_start = at;
          while (at < html.size() && !is_space(html[at]) && html[at] != '>') ++at;
          value = html.substr(value_start, at - value_start);
        }
      }
      if (attribute == "src") has_src = true;
      if (attribute.size() > 2 && attribute.starts_with("on"))
        return std::make_pair("a handler attribute (" + attribute + ")", line_of(attr_start));
      std::string_view address = value;
      while (!address.empty() && (is_space(address.front()) || static_cast<unsigned char>(address.front()) < 0x20))
        address.remove_prefix(1);
      if ((attribute == "href" || attribute == "src" || attribute == "action" || attribute == "formaction") &&
          starts_with_ignoring_case(address, "javascript:"))
        return std::make_pair("a javascript: address", line_of(attr_start));
    }
    if (at < html.size()) ++at;
    if (name == "script" || name == "style") {
      // Their text is not markup: skip it whole.
      const auto close = find_ignoring_case(html, "</" + name, at);
      if (name == "script" && !has_src)
        return std::make_pair(std::string("a <script> element without src"), line_of(tag_start));
      if (close == std::string_view::npos) break;
      at = close;
    }
  }
  return std::nullopt;
}

std::string cpp_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: quorvane_pack_assets <web build dir> <blob out> <index.cpp out>\n";
    return 2;
  }
  try {
    const fs::path root = argv[1];
    std::vector<std::string> keys;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      keys.push_back("/" + fs::relative(entry.path(), root).generic_string());
    }
    std::sort(keys.begin(), keys.end());
    if (std::find(keys.begin(), keys.end(), "/index.html") == keys.end()) {
      throw std::runtime_error("the web build has no index.html");
    }
    // Before anything is written, so a refused build leaves the last good
    // outputs as they were.
    for (const auto& key : keys) {
      if (!key.ends_with(".html") && !key.ends_with(".htm")) continue;
      if (const auto found = inline_script(read_file(root / key.substr(1)))) {
        throw std::runtime_error(key + " line " + std::to_string(found->second) + " holds inline script, " +
                                 found->first + ": the page policy allows only the packed script files");
      }
    }

    std::ofstream blob(argv[2], std::ios::binary | std::ios::trunc);
    std::ostringstream index;
    std::vector<std::string> hashes;
    index << "// Generated by quorvane_pack_assets. Do not edit.\n"
          << "#include \"lib/asset_index.hpp\"\n\n"
          << "namespace quorvane_lib::assets::generated {\n\n"
          << "const AssetEntry entries[] = {\n";
    std::size_t offset = 0;
    for (const auto& key : keys) {
      const std::string data = read_file(root / key.substr(1));
      const std::string packed = compress(data);
      blob.write(packed.data(), static_cast<std::streamsize>(packed.size()));
      index << "    {" << cpp_string(key) << ", " << offset << "u, " << packed.size() << "u, " << data.size()
            << "u},\n";
      offset += packed.size();
      if (key.ends_with(".js")) hashes.push_back(sha256_source(data));
    }
    std::sort(hashes.begin(), hashes.end());
    index << "};\nconst std::size_t entry_count = " << keys.size() << ";\n\n"
          << "const std::string_view script_hash_data[] = {\n";
    for (const auto& h : hashes) index << "    " << cpp_string(h) << ",\n";
    index << "    \"\"};\nconst std::size_t script_hash_count = " << hashes.size() << ";\n\n"
          << "}  // namespace quorvane_lib::assets::generated\n";
    blob.close();
    if (!blob) throw std::runtime_error("cannot write the asset blob");

    const std::string text = index.str();
    // Leave an unchanged index alone so the library is not recompiled needlessly.
    if (!fs::exists(argv[3]) || read_file(argv[3]) != text) {
      std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
      out << text;
      if (!out) throw std::runtime_error("cannot write the asset index");
    } else {
      fs::last_write_time(argv[3], fs::file_time_type::clock::now());
    }
    std::cout << "packed " << keys.size() << " files (" << hashes.size() << " scripts), " << offset
              << " bytes compressed\n";
  } catch (const std::exception& e) {
    std::cerr << "quorvane_pack_assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
