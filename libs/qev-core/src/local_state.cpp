/*
 * Loads, patches and saves the local state: the placement of the pill and the switches of the
 * door. A patch changes only the members it holds, and a refused placement value adds an issue and
 * leaves the old one in place, so one bad entry does not spoil the rest. Top-level members the
 * code does not know are passed on through extra, which serialize hands to the writer again.
 */
#include "qev/core/local_state.hpp"

#include <array>
#include <limits>

#include "document_rules.hpp"
#include "settings_names.hpp"
#include "tavro/support/enum_names.hpp"
#include "tavro/support/text.hpp"

namespace qev::core {

namespace {

using impl::add_issue;
using impl::Json;
using impl::OrderedJson;
using K = SettingsIssueKind;

constexpr tavro::support::EnumNames<PillCorner, 4> kCornerNames{{"topLeft", "topRight", "bottomLeft",
                                                          "bottomRight"}};
constexpr std::array<std::string_view, 3> kMembers = {"version", "pill", "door"};
constexpr std::int64_t kMaxOffset = 32000;

// Values that do not fit the 32-bit test are a WrongType, and those that fit but leave 0 to 32000
// an InvalidValue: 1.5 and 3000000000 are the first, -5 and 40000 the second. The unsigned case is
// tested apart because the JSON library also counts unsigned numbers as integers. A missing member
// is no issue.
void read_offset(const Json& placement, std::string_view name, const std::string& path,
                 std::int32_t& field, SettingsIssues& issues) {
  const auto it = placement.find(name);
  if (it == placement.end()) return;
  const bool in_i32 =
      (it->is_number_unsigned() &&
       it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) ||
      (it->is_number_integer() && !it->is_number_unsigned() &&
       it->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min());
  if (!in_i32) {
    add_issue(issues, path, K::WrongType);
    return;
  }
  const std::int64_t value = it->get<std::int64_t>();
  if (value < 0 || value > kMaxOffset) {
    add_issue(issues, path, K::InvalidValue);
    return;
  }
  field = static_cast<std::int32_t>(value);
}

void apply_placement(const Json& placement, LocalState& s, SettingsIssues& issues) {
  impl::read_enumeration(placement, "corner", "pill.placement.corner", issues, kCornerNames,
                         s.corner);
  read_offset(placement, "dx", "pill.placement.dx", s.dx, issues);
  read_offset(placement, "dy", "pill.placement.dy", s.dy, issues);
  std::string text;
  // Null and empty text both clear the monitor. An absent member or one of the wrong type keeps
  // the current choice, as does text that fails the check.
  switch (impl::read_optional_text(placement, "monitor", "pill.placement.monitor", issues, text)) {
    case impl::OptionalText::Null:
      s.monitor.reset();
      break;
    case impl::OptionalText::Text:
      if (auto checked = impl::checked_setting_text(text)) {
        if (checked->empty())
          s.monitor.reset();
        else
          s.monitor = std::string(*checked);
      } else {
        add_issue(issues, "pill.placement.monitor", K::InvalidValue);
      }
      break;
    case impl::OptionalText::Absent:
    case impl::OptionalText::WrongType:
      break;
  }
}

}  // namespace

std::string_view text(PillCorner corner) { return kCornerNames.text(corner, "topLeft"); }

std::optional<PillCorner> parse_pill_corner(std::string_view text) {
  return kCornerNames.parse(text);
}

// Returns whether check_settings_version found a newer version; the known members are still
// applied in that case. A value that is not an object changes nothing and gives false.
bool LocalState::apply_patch(const nlohmann::json& value, SettingsIssues& issues) {
  if (!value.is_object()) {
    add_issue(issues, "", K::ExpectedObject);
    return false;
  }
  const bool newer = check_settings_version(value, issues);
  if (const Json* pill = impl::read_section(value, "pill", "pill", issues))
    if (const Json* placement = impl::read_section(*pill, "placement", "pill.placement", issues))
      apply_placement(*placement, *this, issues);
  if (const Json* door = impl::read_section(value, "door", "door", issues)) {
    impl::read_flag(*door, "enabled", "door.enabled", issues, door_enabled);
    impl::read_flag(*door, "doNotDisturb", "door.doNotDisturb", issues, do_not_disturb);
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (std::find(kMembers.begin(), kMembers.end(), it.key()) != kMembers.end()) continue;
    impl::carry_unknown_member(it.key(), it.value(), issues, extra);
  }
  // The state now has this code's layout, so it is saved as version 1 whatever the input said.
  version = 1;
  return newer;
}

LocalStateLoad LocalState::from_json(std::string_view text) {
  return impl::load_document(text, &LocalStateLoad::state);
}

tavro::support::Result<std::string, SerializeError> LocalState::serialize() const {
  OrderedJson doc = OrderedJson::object();
  doc["version"] = version;
  // Finish with this reference before doc gets its "door" member: adding to an ordered object can
  // move the existing members.
  auto& placement = doc["pill"]["placement"];
  placement["corner"] = text(corner);
  placement["dx"] = dx;
  placement["dy"] = dy;
  // An unset monitor is written as null, not left out, so that applying the document clears an
  // earlier choice.
  placement["monitor"] = monitor ? OrderedJson(impl::valid_text(*monitor)) : OrderedJson(nullptr);
  doc["door"]["enabled"] = door_enabled;
  doc["door"]["doNotDisturb"] = do_not_disturb;
  impl::write_extra(extra, kMembers, doc);
  return impl::dump_document(doc);
}

}  // namespace qev::core
