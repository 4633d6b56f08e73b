/*
 * Keeps at most one error entry per id in the shared application state, and emits a new snapshot
 * only when an entry's text appears, differs or goes away.
 */
#include "qev/app/surface/window_errors.hpp"

#include <algorithm>

#include "qev/app/surface/app.hpp"

namespace qev::app::surface::window_errors {

state::AppSnapshot update(state::AppState& state, std::string_view id,
                          const std::optional<std::string>& text) {
  return state.update([&](state::AppSnapshot& s) {
    // Erasing first keeps the id unique; a replaced entry moves to the end of the list.
    std::erase_if(s.errors, [&](const forms::ErrorEntry& e) { return e.id == id; });
    if (text)
      s.errors.push_back(forms::ErrorEntry{std::string(id), forms::ErrorClass::Feature,
                                           forms::ErrorArea::App, *text, std::nullopt});
  });
}

bool set(App& app, std::string_view id, const std::optional<std::string>& text) {
  auto state = app.managed().get<state::AppState>();
  if (!state) return false;
  const auto snapshot = state->snapshot();
  const auto it = std::find_if(snapshot.errors.begin(), snapshot.errors.end(),
                               [&](const forms::ErrorEntry& e) { return e.id == id; });
  // With "a" stored, "a" again changes nothing, while "b" or no text does; clearing an absent id
  // changes nothing.
  const bool changes =
      it == snapshot.errors.end() ? text.has_value() : (!text || it->text != *text);
  if (!changes) return false;
  app.events().emit_snapshot(update(*state, id, text));
  return true;
}

}  // namespace qev::app::surface::window_errors
