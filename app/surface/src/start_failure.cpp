/*
 * Shows a start failure in a dialog, under a heading in German or English. The language comes from
 * the locale variables through preferred_language, and show_start_failure joins heading and detail
 * into one text.
 */
#include "qev/app/surface/app.hpp"
#include "qev/app/surface/startup.hpp"

namespace qev::app::surface {

// Accepts "de" in either case, alone or followed by '-' or '_': "de_AT" gives the German heading,
// "den" the English one.
std::string_view start_failure_heading(std::optional<std::string_view> language) {
  if (language && language->size() >= 2 && ((*language)[0] | 0x20) == 'd' &&
      ((*language)[1] | 0x20) == 'e' &&
      (language->size() == 2 || (*language)[2] == '-' || (*language)[2] == '_'))
    return "Qev konnte nicht gestartet werden.";
  return "Qev could not start.";
}

std::optional<std::string> preferred_language(const media::EnvSource& env) {
  // LANGUAGE is a priority list; the others hold one locale each.
  if (auto list = env.lookup("LANGUAGE"); list && !list->empty()) {
    // "de:en" gives "de". A list such as ":en" has an empty first entry and falls through to the
    // variables below.
    const std::string first = list->substr(0, list->find(':'));
    if (!first.empty()) return first;
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = env.lookup(name);
    if (!value || value->empty()) continue;
    // The first variable that is set decides: LC_ALL=C ends the search even if LANG names a
    // language.
    if (*value == "C" || *value == "POSIX" || value->rfind("C.", 0) == 0) return std::nullopt;
    return value->substr(0, value->find('.'));
  }
  return std::nullopt;
}

void show_start_failure(App& app, std::string_view detail) {
  if (media::real_devices_disabled(app.env())) return;
  auto dialog = app.managed().get<FatalDialog>();
  if (!dialog) return;
  const auto language = preferred_language(app.env());
  std::string text(start_failure_heading(language ? std::optional<std::string_view>(*language) : std::nullopt));
  text += "\n\n";
  text += detail;
  dialog->show("Qev", text);
}

}  // namespace qev::app::surface
