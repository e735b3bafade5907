// The bare window's helper in its web process: the engine's own reading of
// rows that are already there, with no bridge before it. The page hands it
// the rows once (`__bareRows.take`, JSON texts as the page made them); the
// helper keeps each as the shell writes it for the page (ASCII, every other
// character a \u escape) and, on `__bareRows.read`, reads them one by one
// with the engine's JSON reader into one array, as the product's helper does
// with a listing's rows. What that takes beside the page's own JSON.parse of
// the same text is what any bridge into this engine starts from.
//
//   g++ -O2 -std=c++17 -shared -fPIC bare_entry_helper.cpp \
//       $(pkg-config --cflags --libs webkit2gtk-web-extension-4.1) -o <dir>/libbare_entry_helper.so

#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<std::string> rows;

// The JSON text with everything past ASCII as \u escapes (a pair of them
// past the basic plane).
std::string ascii(const unsigned char* text, std::size_t size) {
  std::string out;
  out.reserve(size + size / 16);
  for (std::size_t i = 0; i < size;) {
    const unsigned char lead = text[i];
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    const int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    std::uint32_t code = lead & (0x3F >> more);
    for (int k = 1; k <= more && i + k < size; ++k) code = (code << 6) | (text[i + k] & 0x3F);
    i += more + 1;
    char escape[16];
    if (code >= 0x10000) {
      code -= 0x10000;
      std::snprintf(escape, sizeof escape, "\\u%04x\\u%04x", 0xD800 + (code >> 10), 0xDC00 + (code & 0x3FF));
    } else {
      std::snprintf(escape, sizeof escape, "\\u%04x", code);
    }
    out += escape;
  }
  return out;
}

JSCValue* take(JSCValue* texts, gpointer) {
  JSCContext* context = jsc_value_get_context(texts);
  rows.clear();
  JSCValue* length = jsc_value_object_get_property(texts, "length");
  const int count = jsc_value_to_int32(length);
  g_object_unref(length);
  for (int i = 0; i < count; ++i) {
    JSCValue* text = jsc_value_object_get_property_at_index(texts, i);
    GBytes* bytes = jsc_value_to_string_as_bytes(text);
    gsize size = 0;
    const auto* data = static_cast<const unsigned char*>(g_bytes_get_data(bytes, &size));
    rows.push_back(ascii(data, size));
    g_bytes_unref(bytes);
    g_object_unref(text);
  }
  return jsc_value_new_number(context, count);
}

JSCValue* read(gpointer) {
  JSCContext* context = jsc_context_get_current();
  GPtrArray* items = g_ptr_array_new_full(rows.size(), g_object_unref);
  for (const auto& row : rows) {
    JSCValue* item = jsc_value_new_from_json(context, row.c_str());
    if (!item) break;
    g_ptr_array_add(items, item);
  }
  JSCValue* all = jsc_value_new_array_from_garray(context, items);
  g_ptr_array_unref(items);
  return all;
}

void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context(frame);
  JSCValue* helper = jsc_value_new_object(context, nullptr, nullptr);
  JSCValue* take_function =
      jsc_value_new_function(context, "take", G_CALLBACK(take), nullptr, nullptr, JSC_TYPE_VALUE, 1, JSC_TYPE_VALUE);
  JSCValue* read_function =
      jsc_value_new_function(context, "read", G_CALLBACK(read), nullptr, nullptr, JSC_TYPE_VALUE, 0, G_TYPE_NONE);
  jsc_value_object_set_property(helper, "take", take_function);
  jsc_value_object_set_property(helper, "read", read_function);
  jsc_context_set_value(context, "__bareRows", helper);
  g_object_unref(read_function);
  g_object_unref(take_function);
  g_object_unref(helper);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
