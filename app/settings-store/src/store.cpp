// Opening the store and the guarded write of one document.
#include "qev/app/settings_store/store.hpp"

#include <algorithm>
#include <atomic>

#include "qev/app/settings_store/json_value.hpp"
#include "qev/app/settings_store/testing.hpp"
#include "qev/core/voice_gate.hpp"
#include "tavro/support/atomic_file.hpp"
#include "tavro/support/text.hpp"

namespace qev::app::settings_store {

using nlohmann::json;
using tavro::support::err;

namespace {

// Shared by every store in the process; atomic, so it can be set on one thread while another
// saves.
std::atomic<testing::AfterReplaceHook> g_after_replace{nullptr};

// Reads and parses one file into a slot; the member pointer picks the document out of the reader's
// result. A missing file is read as "{}", but last_text stays empty, so a later save can tell "no
// file" from a file that holds "{}".
template <class Document, class Load>
Result<DocumentSlot<Document>, StoreError> load_slot(const fs::path& path, Document Load::*member) {
  auto text = read_document_file(path);
  if (!text.ok()) return err(std::move(text).error());
  auto loaded = Document::from_json(text.value() ? std::string_view(*text.value()) : "{}");
  DocumentSlot<Document> slot;
  slot.path = path;
  slot.document = std::move(loaded.*member);
  slot.issues = std::move(loaded.issues);
  slot.newer = loaded.written_by_newer_version;
  // Moved only now because from_json above was given a view into this text.
  slot.last_text = std::move(text).value();
  return slot;
}

// The order matters: the checks come before anything on disk changes, and the document in memory
// changes only after the read-back has matched. A failed save therefore leaves slot.document as it
// was, even if the file was already replaced.
template <class Document>
Result<void, StoreError> write_document(DocumentSlot<Document>& slot, Document next,
                                        const std::string& text) {
  // The same limit as the reader's: a larger file would be refused at the next open.
  if (text.size() > kMaxDocumentBytes)
    return err(store_error(StoreErrorKind::NotRegularOrTooLarge));
  if (slot.blocked()) return err(store_error(StoreErrorKind::Unsupported));
  auto now = read_document_file(slot.path);
  if (!now.ok()) return err(std::move(now).error());
  // Both sides are optional, so a file that appeared or was deleted since the last read counts as
  // a change too.
  if (now.value() != slot.last_text) return err(store_error(StoreErrorKind::ChangedOutside));
  const fs::path parent = slot.path.parent_path();
  if (parent.empty()) return err(store_error(StoreErrorKind::FolderNotAbsolute));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return err(store_error(StoreErrorKind::Io, ec.message()));
  // The comparison above is repeated on the rename itself: an edit that lands
  // in between is put back and reported, not overwritten.
  if (auto written = tavro::support::replace_file_if_unchanged(slot.path, text, slot.last_text);
      !written.ok()) {
    if (written.error().kind == tavro::support::IoErrorKind::ChangedOutside)
      return err(store_error(StoreErrorKind::ChangedOutside));
    return err(store_error(StoreErrorKind::Io, written.error().text()));
  }
  if (auto hook = g_after_replace.load()) hook(slot.path);
  auto back = read_document_file(slot.path);
  if (!back.ok()) {
    // The replacement happened: later saves compare against what was written,
    // so an unconfirmed save does not lock the file for the rest of the run.
    slot.last_text = text;
    return err(std::move(back).error());
  }
  // A file that is gone by now compares unequal to the text as well, and last_text then becomes
  // empty.
  if (back.value() != text) {
    slot.last_text = std::move(back).value();  // what the disk really holds
    return err(store_error(StoreErrorKind::NotConfirmed));
  }
  slot.document = std::move(next);
  // The file now holds the writer's text, so the issues of the old one no longer apply. The newer
  // flag needs no reset, as blocked() has already ruled it out.
  slot.issues.clear();
  slot.last_text = text;
  return {};
}

// The file's value as the reader takes it in: versions not above ours become
// ours, null sections are dropped and a blank monitor is no monitor.
void normalize_state_value(json& value, std::uint32_t current_version) {
  // Evens out differences that are no loss, which the containment test would otherwise report.
  // With a current version of 1, a file's version 0 becomes 1 while 2 stays and fails the test.
  if (!value.is_object()) return;
  if (auto v = value.find("version");
      v != value.end() && v->is_number_unsigned() && v->get<std::uint64_t>() <= current_version)
    *v = current_version;
  for (const char* section : {"pill", "door"})
    if (auto s = value.find(section); s != value.end() && s->is_null()) value.erase(s);
  auto pill = value.find("pill");
  if (pill == value.end() || !pill->is_object()) return;
  auto placement = pill->find("placement");
  if (placement == pill->end()) return;
  if (placement->is_null()) {
    pill->erase(placement);
    return;
  }
  if (!placement->is_object()) return;
  auto monitor = placement->find("monitor");
  if (monitor == placement->end() || !monitor->is_string()) return;
  const std::string& raw = monitor->get_ref<const std::string&>();
  // Copied into a string of its own, because assigning to *monitor destroys the string that raw
  // refers to.
  const std::string trimmed(tavro::support::trim_white_space(raw));
  *monitor = trimmed.empty() ? json(nullptr) : json(trimmed);
}

}  // namespace

// Other kinds of issue, recorded in a file that is not from a newer version, do not block writing.
template <class Document>
bool DocumentSlot<Document>::blocked() const {
  return newer || std::any_of(issues.begin(), issues.end(), [](const core::SettingsIssue& i) {
           return i.kind == core::SettingsIssueKind::NotJson ||
                  i.kind == core::SettingsIssueKind::ExpectedObject;
         });
}
// The member is defined in this source file, so these instantiations let other sources link
// against blocked().
template struct DocumentSlot<core::Settings>;
template struct DocumentSlot<core::LocalState>;

// Both files must load before a store exists. The voice gate, a process-wide switch, is set only
// after that, so a failed open leaves it alone.
Result<Store, StoreError> Store::open(const fs::path& config_folder, const fs::path& data_folder) {
  if (!config_folder.is_absolute() || !data_folder.is_absolute())
    return err(store_error(StoreErrorKind::FolderNotAbsolute));
  auto settings = load_slot(config_folder / kSettingsFile, &core::SettingsLoad::settings);
  if (!settings.ok()) return err(std::move(settings).error());
  auto state = load_slot(data_folder / kStateFile, &core::LocalStateLoad::state);
  if (!state.ok()) return err(std::move(state).error());
  Store store;
  store.data_folder_ = data_folder;
  store.settings_ = std::move(settings).value();
  store.state_ = std::move(state).value();
  core::VoiceGate::set_enabled(store.settings().media.suppress_background_voices);
  return store;
}

// The text must be the serialized form of next: the read-back compares the file with the text, not
// with the document.
Result<void, StoreError> Store::write_settings(core::Settings next, const std::string& text) {
  return write_document(settings_, std::move(next), text);
}

Result<void, StoreError> Store::write_state(const core::LocalState& next) {
  const StoreError unsupported = store_error(StoreErrorKind::Unsupported);
  if (state_.blocked()) return err(unsupported);
  if (state_.last_text) {
    json file = json::parse(*state_.last_text, nullptr, false);
    if (file.is_discarded()) return err(unsupported);
    normalize_state_value(file, state_.document.version);
    // For example, a file whose door section has a third member is refused, because
    // local_state_value gives door just two. With no file there is nothing to lose and the test is
    // skipped.
    if (!json_contained_in(file, local_state_value(state_.document))) return err(unsupported);
  }
  json extra = json::object();
  for (const auto& [name, value] : next.extra) {
    if (name == "pill" || name == "door" || name == "version") return err(unsupported);
    extra[name] = value;
  }
  // An extra with a secret-looking name is left out of local_state_value, so the save is refused
  // here instead of dropping it silently.
  if (!json_contained_in(extra, local_state_value(next))) return err(unsupported);
  auto text = next.serialize();
  if (!text.ok()) return err(unsupported);
  return write_document(state_, next, text.value());
}

namespace testing {
// The hook stays set for the whole process until it is replaced or cleared with nullptr.
void set_after_replace_hook(AfterReplaceHook hook) {
  g_after_replace.store(hook);
}
}  // namespace testing

}  // namespace qev::app::settings_store
