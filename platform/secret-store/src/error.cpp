/*
 * Turns a secret-store error code into one fixed German sentence. The views point at string
 * literals, so they stay valid for the whole run and need no owner. Tests compare several of these
 * sentences word for word, so a change of wording has to be made there too.
 */
#include "qev/secret_store/error.hpp"

namespace qev::secret_store {

std::string_view text(SecretStoreError e) {
  // Without a default label, a compiler that warns about unhandled enumerators can point out a new
  // one that has no sentence yet.
  switch (e) {
    case SecretStoreError::Misconfigured:
      return "QEV_SECRET_STORE muss für Tests auf memory stehen oder für den System-Schlüsselbund "
             "ungesetzt sein.";
    case SecretStoreError::AccessFailed:
      return "Auf die Zugangsdaten konnte nicht zugegriffen werden. Ein vorhandener Eintrag bleibt "
             "unverändert.";
    case SecretStoreError::TurnCredentialTooLong:
      return "Die TURN-Zugangsdaten sind zu lang.";
    case SecretStoreError::PersonalRoomInvalid:
      return "Der gespeicherte persönliche Raum ist ungültig. Der Eintrag bleibt unverändert.";
    case SecretStoreError::ContactsInvalid:
      return "Die gespeicherten Kontakte sind ungültig oder neuer. Der Eintrag bleibt unverändert.";
    case SecretStoreError::ContactIdentityInvalid:
      return "Die gespeicherte Kontaktidentität ist ungültig oder neuer. Der Eintrag bleibt "
             "unverändert.";
    case SecretStoreError::ContactsBusy:
      return "Auf die Kontaktdaten wird gerade zugegriffen. Bitte danach erneut versuchen.";
    case SecretStoreError::ContactGone:
      return "Dieser Kontakt ist nicht mehr vorhanden.";
    case SecretStoreError::DoorAlreadyContact:
      return "Diese Tür ist bereits als Kontakt gespeichert.";
    case SecretStoreError::OwnDoor:
      return "Die eigene Tür kann nicht als Kontakt gespeichert werden.";
    case SecretStoreError::TooManyContacts:
      return "Es können höchstens 64 Kontakte gespeichert werden.";
  }
  // Reached only when the value matches no case; it then reads like AccessFailed.
  return "Auf die Zugangsdaten konnte nicht zugegriffen werden. Ein vorhandener Eintrag bleibt "
         "unverändert.";
}

}  // namespace qev::secret_store
