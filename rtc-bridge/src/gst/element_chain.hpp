#pragma once
// Chains of elements made and linked directly. A launch text would give the
// same chain, but its parser links with a full caps query at every link,
// which made up most of the cost of a connection's branches.
#include <string>
#include <utility>
#include <vector>

#include "gst/webrtc_gst.hpp"

namespace rtc_bridge::impl {

// One element: its factory, its name (none when empty) and its properties as
// text, read as a launch text reads them.
struct ElementSpec {
  ElementSpec(std::string factory_name, std::string element_name = {},
              std::vector<std::pair<std::string, std::string>> settings = {})
      : factory(std::move(factory_name)),
        name(std::move(element_name)),
        properties(std::move(settings)) {}

  std::string factory;
  std::string name;
  std::vector<std::pair<std::string, std::string>> properties;

  ElementSpec& set(std::string property, std::string value) {
    properties.emplace_back(std::move(property), std::move(value));
    return *this;
  }
};

// A capsfilter letting through `caps` (caps as text).
ElementSpec caps_filter(std::string caps);

enum class ChainHolder { Bin, Pipeline };

// The chain's elements, each linked to the next, in a new floating bin whose
// last unlinked source pad shows as its "src" pad, or in a new pipeline.
// Links check pad templates only; the caps themselves are settled when data
// flows, as in any pipeline. On a missing element, a name used twice, an
// unknown property, a value that does not read, elements that do not link or
// a bin without a "src" pad at its end, nothing is made and `error` says why.
GstElement* make_chain(const std::vector<ElementSpec>& chain, ChainHolder holder,
                       std::string& error);

}  // namespace rtc_bridge::impl
