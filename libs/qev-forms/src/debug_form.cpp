/*
 * Prints a tree of DebugForm nodes as text, on one line or, with alternate set, indented over
 * several. Names appear bare and texts quoted, while tuples and records recurse into their fields
 * with the level raised by one.
 */
#include "qev/forms/debug_form.hpp"

#include "tavro/support/text.hpp"

namespace qev::forms {

namespace {

void indent(std::string& out, std::size_t level) {
  out.append(4 * level, ' ');
}

void print_into(std::string& out, const DebugForm& form, bool alternate, std::size_t level) {
  switch (form.shape) {
    case DebugForm::Shape::Name:
      out += form.name;
      return;
    case DebugForm::Shape::Text:
      out += tavro::support::debug_quote(form.name);
      return;
    case DebugForm::Shape::Tuple:
    case DebugForm::Shape::Record:
      break;
  }
  const bool tuple = form.shape == DebugForm::Shape::Tuple;
  out += form.name;
  out += tuple ? "(" : " {";
  bool first = true;
  for (const auto& [member, value] : form.fields) {
    // A record R with members a and b prints as "R { a: X, b: Y }". In the alternate form each
    // member has its own line, four spaces deeper than its parent, and ends in a comma, the last
    // one included.
    if (alternate) {
      out += '\n';
      indent(out, level + 1);
    } else {
      out += first ? (tuple ? "" : " ") : ", ";
    }
    first = false;
    if (!tuple) {
      out += member;
      out += ": ";
    }
    print_into(out, value, alternate, level + 1);
    if (alternate) out += ',';
  }
  if (alternate) {
    out += '\n';
    indent(out, level);
  } else if (!tuple) {
    out += ' ';
  }
  out += tuple ? ")" : "}";
}

}  // namespace

DebugForm DebugForm::tuple(std::string_view name, DebugForm value) {
  DebugForm form{Shape::Tuple, std::string(name), {}};
  // The member name stays empty because the printer skips names in tuples.
  form.fields.emplace_back(std::string(), std::move(value));
  return form;
}

DebugForm DebugForm::record(std::string_view name,
                            std::vector<std::pair<std::string, DebugForm>> members) {
  return {Shape::Record, std::string(name), std::move(members)};
}

std::string print(const DebugForm& form, bool alternate) {
  std::string out;
  print_into(out, form, alternate, 0);
  return out;
}

}  // namespace qev::forms
