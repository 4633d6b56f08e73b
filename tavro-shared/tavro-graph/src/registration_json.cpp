// Reading an app registration: a strict, small SAX reader over nlohmann's
// parser, so that a repeated member is refused instead of the last one winning.
#include <nlohmann/json.hpp>

#include "tavro/graph/app_registry.hpp"

namespace tavro::graph {
namespace {

// depth_ counts the open containers, and slot_ points to the field whose value is due next, set by
// key and cleared by scalar. A handler that returns false stops the parse. Unknown members are
// accepted and ignored, whatever they hold.
class RegistrationReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> executable;
  std::optional<std::string> version;
  bool object_seen = false;

  // Non-string scalars pass null, which scalar refuses only for a known member.
  bool null() override { return scalar(nullptr); }
  bool boolean(bool) override { return scalar(nullptr); }
  bool number_integer(number_integer_t) override { return scalar(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar(nullptr); }
  bool binary(binary_t&) override { return scalar(nullptr); }
  bool string(string_t& s) override { return scalar(&s); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) object_seen = true;
    if (!open_value()) return false;
    ++depth_;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0 || !open_value()) return false;  // the document must be an object
    ++depth_;
    return true;
  }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    // Cleared first, so an unknown key leaves no target behind.
    slot_ = nullptr;
    // Only top-level members count: in {"x":{"version":1}} the inner key arrives at depth 2 and is
    // ignored.
    if (depth_ != 1) return true;
    if (k == "executable") slot_ = &executable;
    if (k == "version") slot_ = &version;
    return slot_ == nullptr || !slot_->has_value();  // a repeated member refuses the document
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A member we know must be a text.
  bool scalar(const string_t* s) {
    // Refuses a document that is a bare scalar.
    if (depth_ == 0) return false;
    if (depth_ == 1 && slot_ != nullptr) {
      if (s == nullptr) return false;
      *slot_ = *s;
      slot_ = nullptr;
    }
    return true;
  }
  bool open_value() {
    // A known member may not hold an object or array.
    if (depth_ == 1 && slot_ != nullptr) return false;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::optional<std::string>* slot_ = nullptr;
};

}  // namespace

std::optional<AppRegistration> parse_registration(std::string_view text) {
  RegistrationReader reader;
  bool ok = false;
  try {
    // The last argument asks for strict parsing, so text after the closing brace is a failure.
    ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // Both members are required: {"version":"1"} gives nullopt. An empty string counts as present.
  if (!ok || !reader.object_seen || !reader.executable || !reader.version) return std::nullopt;
  return AppRegistration{std::move(*reader.executable), std::move(*reader.version)};
}

}  // namespace tavro::graph
