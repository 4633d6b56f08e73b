/*
 * Admits an event only while fewer than largest admitted events are younger than length; refused
 * ones are counted but take no place.
 */
#include "qev/session/rate_window.hpp"

namespace qev::session {

bool RateWindow::admit(SessionTime now) {
  while (!times.empty() && elapsed_since(times.front(), now) >= length) times.pop_front();
  if (times.size() >= largest) {
    ++refused;
    return false;
  }
  times.push_back(now);
  return true;
}

}  // namespace qev::session
