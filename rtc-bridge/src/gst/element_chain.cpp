#include "gst/element_chain.hpp"

namespace rtc_bridge::impl {
namespace {

bool set_property(GstElement* element, const std::string& key, const std::string& text,
                  std::string& error) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), key.c_str());
  if (!spec || !(spec->flags & G_PARAM_WRITABLE)) {
    error = "no writable property \"" + key + "\" in " + GST_ELEMENT_NAME(element);
    return false;
  }
  GValue value = G_VALUE_INIT;
  g_value_init(&value, G_PARAM_SPEC_VALUE_TYPE(spec));
  const bool read = gst_value_deserialize_with_pspec(&value, text.c_str(), spec);
  if (read) g_object_set_property(G_OBJECT(element), key.c_str(), &value);
  else error = "\"" + text + "\" is no value of " + key;
  g_value_unset(&value);
  return read;
}

// Every element of a chain has its "src" and "sink" pads.
bool link(GstElement* from, GstElement* to) {
  GstPad* out = gst_element_get_static_pad(from, "src");
  GstPad* in = gst_element_get_static_pad(to, "sink");
  const bool linked =
      out && in &&
      GST_PAD_LINK_SUCCESSFUL(gst_pad_link_full(
          out, in,
          static_cast<GstPadLinkCheck>(GST_PAD_LINK_CHECK_HIERARCHY |
                                       GST_PAD_LINK_CHECK_TEMPLATE_CAPS)));
  if (out) gst_object_unref(out);
  if (in) gst_object_unref(in);
  return linked;
}

}  // namespace

ElementSpec caps_filter(std::string caps) {
  return ElementSpec("capsfilter", {}, {{"caps", std::move(caps)}});
}

std::string launch_text(const ElementSpec& element) {
  std::string text = element.factory;
  if (!element.name.empty()) text += " name=" + element.name;
  for (const auto& [key, value] : element.properties) text += " " + key + "=" + value;
  return text;
}

GstElement* make_chain(const std::vector<ElementSpec>& chain, ChainHolder holder,
                       std::string& error) {
  GstElement* holder_element = holder == ChainHolder::Bin ? gst_bin_new(nullptr)
                                                          : gst_pipeline_new(nullptr);
  GstElement* previous = nullptr;
  for (const auto& spec : chain) {
    GstElement* element = gst_element_factory_make(
        spec.factory.c_str(), spec.name.empty() ? nullptr : spec.name.c_str());
    if (!element) {
      error = "no element \"" + spec.factory + "\"";
      gst_object_unref(gst_object_ref_sink(holder_element));
      return nullptr;
    }
    gst_bin_add(GST_BIN(holder_element), element);
    for (const auto& [key, value] : spec.properties) {
      if (!set_property(element, key, value, error)) {
        gst_object_unref(gst_object_ref_sink(holder_element));
        return nullptr;
      }
    }
    if (previous && !link(previous, element)) {
      error = std::string("cannot link ") + GST_ELEMENT_NAME(previous) + " to " +
              GST_ELEMENT_NAME(element);
      gst_object_unref(gst_object_ref_sink(holder_element));
      return nullptr;
    }
    previous = element;
  }
  if (holder == ChainHolder::Bin && previous) {
    GstPad* out = gst_element_get_static_pad(previous, "src");
    if (out) {
      gst_element_add_pad(holder_element, gst_ghost_pad_new("src", out));
      gst_object_unref(out);
    }
  }
  return holder_element;
}

}  // namespace rtc_bridge::impl
