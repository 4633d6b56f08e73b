/*
 * Turns a store error into the sentence the user reads. The kinds Io, Invalid and RoomMemory
 * append the detail text as it stands; the other kinds ignore it, so a detail given with them is
 * not shown.
 */
#include "qev/app/settings_store/error.hpp"

namespace qev::app::settings_store {

std::string StoreError::text() const {
  switch (kind) {
    case StoreErrorKind::FolderNotAbsolute:
      return "Der Einstellungsordner muss ein absoluter Pfad sein.";
    case StoreErrorKind::Io:
      return "Einstellungen konnten nicht gelesen oder gespeichert werden: " + detail;
    case StoreErrorKind::NotRegularOrTooLarge:
      return "Die Einstellungsdatei ist keine reguläre Datei oder ist zu groß.";
    case StoreErrorKind::Unsupported:
      return "Die Einstellungen können mit dieser Version nicht sicher gespeichert werden. "
             "Vorhandene "
             "Daten bleiben unverändert.";
    case StoreErrorKind::ChangedOutside:
      return "Die Einstellungen wurden außerhalb der App geändert. Bitte die App neu starten.";
    case StoreErrorKind::NotConfirmed:
      return "Die gespeicherte Änderung konnte nicht bestätigt werden.";
    case StoreErrorKind::Invalid:
      return "Ungültige Einstellungen: " + detail;
    case StoreErrorKind::RoomMemory:
      return "Raumgedächtnis konnte nicht gespeichert werden: " + detail;
  }
  // The switch has no default, so a compiler that warns about unhandled enumerators can point out
  // a new kind. This line covers a value outside the enumerators, which falls through the switch.
  return "Einstellungen konnten nicht gelesen oder gespeichert werden: " + detail;
}

}  // namespace qev::app::settings_store
