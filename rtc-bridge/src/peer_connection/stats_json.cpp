// The stack's statistics as W3C-style JSON: one object per entry with "type",
// "id", "timestamp" and the members in camelCase. What the stack gets wrong
// is mended here: candidate entries carry each other's type, so the type comes
// from the id; RTP entries under BUNDLE all say "video", so kind, mid and codec
// come from the SSRC the bridge knows for each transceiver.
#include <nlohmann/json.hpp>

#include "bwe/rate_adapter.hpp"
#include "media/media_stats.hpp"
#include "peer_connection/pc_core.hpp"

namespace rtc_bridge::impl {
namespace {

std::string camel_case(std::string_view name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '-' || c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper ? static_cast<char>(g_ascii_toupper(c)) : c);
    upper = false;
  }
  return out;
}

nlohmann::json value_json(const GValue* value) {
  const GType type = G_VALUE_TYPE(value);
  if (type == G_TYPE_STRING) {
    const gchar* s = g_value_get_string(value);
    return s ? nlohmann::json(std::string(s)) : nlohmann::json();
  }
  if (type == G_TYPE_BOOLEAN) return static_cast<bool>(g_value_get_boolean(value));
  if (type == G_TYPE_INT) return g_value_get_int(value);
  if (type == G_TYPE_UINT) return g_value_get_uint(value);
  if (type == G_TYPE_INT64) return g_value_get_int64(value);
  if (type == G_TYPE_UINT64) return g_value_get_uint64(value);
  if (type == G_TYPE_DOUBLE) return g_value_get_double(value);
  if (type == G_TYPE_FLOAT) return g_value_get_float(value);
  if (G_TYPE_IS_ENUM(type)) {
    GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(type));
    GEnumValue* v = g_enum_get_value(klass, g_value_get_enum(value));
    nlohmann::json out = v ? nlohmann::json(std::string(v->value_nick)) : nlohmann::json();
    g_type_class_unref(klass);
    return out;
  }
  return nullptr;  // nested structures and the like are not carried
}

nlohmann::json entry_json(const GstStructure* s) {
  nlohmann::json out = nlohmann::json::object();
  const int n = gst_structure_n_fields(s);
  for (int i = 0; i < n; ++i) {
    const gchar* name = gst_structure_nth_field_name(s, i);
    auto v = value_json(gst_structure_get_value(s, name));
    if (v.is_null()) continue;
    out[camel_case(name)] = std::move(v);
  }
  const std::string id = out.value("id", "");
  if (id.rfind("ice-candidate-local", 0) == 0) out["type"] = "local-candidate";
  if (id.rfind("ice-candidate-remote", 0) == 0) out["type"] = "remote-candidate";
  return out;
}

}  // namespace

std::string stats_to_json(const GstStructure* reply, PcCore& pc) {
  nlohmann::json entries = nlohmann::json::array();
  const int n = gst_structure_n_fields(reply);
  for (int i = 0; i < n; ++i) {
    const GValue* v = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
    if (G_VALUE_TYPE(v) != GST_TYPE_STRUCTURE) continue;
    entries.push_back(entry_json(gst_value_get_structure(v)));
  }
  amend_media_stats(entries, pc);
  add_estimate_stats(entries, pc);
  return entries.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace rtc_bridge::impl
