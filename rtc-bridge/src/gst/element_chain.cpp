/*
 * Builds a bin or pipeline from a list of element specs without parsing a launch text. make_chain
 * takes each spec in turn: it creates the element, adds it to the holder, sets its properties,
 * then links it to the one before. The first step that fails fills in `error` and drops the whole
 * holder.
 */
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
  // The value takes the property's own type, so text such as "true" or "20" is parsed as that
  // property expects.
  GValue value = G_VALUE_INIT;
  g_value_init(&value, G_PARAM_SPEC_VALUE_TYPE(spec));
  const bool read = gst_value_deserialize_with_pspec(&value, text.c_str(), spec);
  if (read) g_object_set_property(G_OBJECT(element), key.c_str(), &value);
  else error = "\"" + text + "\" is no value of " + key + " in " + GST_ELEMENT_NAME(element);
  g_value_unset(&value);
  return read;
}

// Every element of a chain has its "src" and "sink" pads.
bool link(GstElement* from, GstElement* to, std::string& error) {
  GPtr<GstPad> out(gst_element_get_static_pad(from, "src"));
  GPtr<GstPad> in(gst_element_get_static_pad(to, "sink"));
  // NOFORMAT only marks the missing-pad case as a failure; the message below names the missing pad
  // instead.
  const auto result =
      out && in ? gst_pad_link_full(out.get(), in.get(),
                                    static_cast<GstPadLinkCheck>(GST_PAD_LINK_CHECK_HIERARCHY |
                                                                 GST_PAD_LINK_CHECK_TEMPLATE_CAPS))
                : GST_PAD_LINK_NOFORMAT;
  if (GST_PAD_LINK_SUCCESSFUL(result)) return true;
  error = std::string("cannot link ") + GST_ELEMENT_NAME(from) + " to " + GST_ELEMENT_NAME(to) +
          ": " + (!out ? "no src pad" : !in ? "no sink pad" : gst_pad_link_get_name(result));
  return false;
}

}  // namespace

ElementSpec caps_filter(std::string caps) {
  return ElementSpec("capsfilter", {}, {{"caps", std::move(caps)}});
}

GstElement* make_chain(const std::vector<ElementSpec>& chain, ChainHolder holder,
                       std::string& error) {
  GstElement* made = holder == ChainHolder::Bin ? gst_bin_new(nullptr) : gst_pipeline_new(nullptr);
  // A floating result, as a launch text gives; a failure drops what was made.
  auto fail = [&made] {
    // Sinking the floating reference makes it ours, so the unref frees the holder together with
    // the elements already added.
    gst_object_unref(gst_object_ref_sink(made));
    return nullptr;
  };
  GstElement* previous = nullptr;
  for (const auto& spec : chain) {
    GstElement* element = gst_element_factory_make(
        spec.factory.c_str(), spec.name.empty() ? nullptr : spec.name.c_str());
    if (!element) {
      error = "no element \"" + spec.factory + "\"";
      return fail();
    }
    // Refused (and freed) when the bin has an element of that name.
    if (!gst_bin_add(GST_BIN(made), element)) {
      error = "two elements named \"" + spec.name + "\"";
      return fail();
    }
    for (const auto& [key, value] : spec.properties)
      if (!set_property(element, key, value, error)) return fail();
    if (previous && !link(previous, element, error)) return fail();
    previous = element;
  }
  if (holder == ChainHolder::Bin) {
    // An empty chain leaves `previous` null and fails here as a bin, while as a pipeline it yields
    // an empty one.
    GPtr<GstPad> out(previous ? gst_element_get_static_pad(previous, "src") : nullptr);
    if (!out) {
      error = "the chain has no src pad at its end";
      return fail();
    }
    gst_element_add_pad(made, gst_ghost_pad_new("src", out.get()));
  }
  return made;
}

}  // namespace rtc_bridge::impl
