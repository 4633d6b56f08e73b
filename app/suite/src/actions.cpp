/*
 * Turns one queued suite request into a result or an error text, and builds the registry rows that
 * advertise the five actions. A request enters through `run`, which has its parameters parsed and,
 * for contact actions, the id checked and looked up before the host is asked to change anything.
 * The two call starts also pass the readiness check, which may answer with a finished result
 * instead of letting the call go on. Nothing is kept between requests; whatever lasts lives behind
 * the `SuiteActionHost`. The rows come from one constant table, whose ids and schemas have to
 * agree with the branches of `run`.
 */
#include "qev/app/suite/actions.hpp"

#include "tavro/graph/json_text.hpp"
#include "tavro/support/text.hpp"

namespace qev::app::suite {

namespace {

using tavro::support::err;
namespace tg = tavro::graph;

constexpr tg::JsonTextOptions kCompactEscaped{.pretty = false, .escape_slash = true};

// A schema's `properties` mirror the allowed list `run` passes to `parse_params`: none here, so
// any member in the request is refused. Change both together.
constexpr std::string_view kOpenSchema =
    R"js({"type":"object","description":"OPEN Qev's card (the tray popover with the contacts, the personal room and the code field), exactly like a click on Qev's tray icon. Starts no call and turns on no microphone or camera.","properties":{},"additionalProperties":false})js";
constexpr std::string_view kJoinSchema =
    R"js({"type":"object","description":"ENTER the user's own permanent Qev room ('Mein fester Raum'), exactly like the button on Qev's card: Qev asks for microphone access if it has none and joins muted; nobody is invited or notified. Refused while a call is running. If Qev still needs the user's display name it opens its card and the result has asking=true.","properties":{},"additionalProperties":false})js";
// The limit of 64 is wider than what the code takes: `with_contact` accepts a bare id of exactly
// 36 characters.
constexpr std::string_view kKnockSchema =
    R"js({"type":"object","description":"KNOCK at ONE saved Qev contact ('Anklopfen'), exactly like the button in Qev's contact chat: Qev enters the contact's door and the contact is notified; Qev asks for microphone access if it has none. Only for a contact the user explicitly named; never for several. Refused while a call is running. If Qev still needs the user's display name it opens its card and the result has asking=true.","properties":{"contactId":{"type":"string","maxLength":64,"description":"The id of a Qev contact, exactly as the suite search returned it for the contact the user named (tavro:qev/contact/<id>)."}},"required":["contactId"],"additionalProperties":false})js";
constexpr std::string_view kChatSchema =
    R"js({"type":"object","description":"OPEN Qev's chat with ONE saved contact in Qev's card, exactly like a click on the contact's tile; the user writes there. Sends nothing by itself.","properties":{"contactId":{"type":"string","maxLength":64,"description":"The id of a Qev contact, exactly as the suite search returned it for the contact the user named (tavro:qev/contact/<id>)."}},"required":["contactId"],"additionalProperties":false})js";
constexpr std::string_view kRefreshSchema =
    R"js({"type":"object","description":"Asks the running Qev to check once whether its saved contacts are reachable (the same check its card runs when opened), at most every 30 seconds; the result lands in Qev's status file for the other apps' search. Knocks at nobody and starts no call.","properties":{},"additionalProperties":false})js";

std::string compact(const nlohmann::json& value) {
  return tg::json_text(value, kCompactEscaped);
}

// Parsing with exceptions off yields a discarded value on bad input, so empty text, broken JSON
// and a valid array such as `[1]` all give `{}`.
nlohmann::json read_object(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return nlohmann::json::object();
  return value;
}

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The 36-character hyphenated form only, digits in either case; lower-cased.
std::optional<std::string> hyphenated_uuid(std::string_view text) {
  // The fixed length comes first, so the four hyphen positions below always exist. Version and
  // variant digits are not looked at.
  if (text.size() != 36) return std::nullopt;
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? out[i] != '-' : !hex_digit(out[i])) return std::nullopt;
    // One spelling reaches the host whichever case the caller used: `3F` becomes `3f`.
    if (out[i] >= 'A' && out[i] <= 'F') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

// Invalid UTF-8, for example in a contact's name, is written as the replacement character; the
// default handler would throw instead. Slashes stay unescaped here, unlike in `compact`.
std::string json_dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ActionOutcome fail(std::string_view text) {
  return ActionOutcome::error(std::string(text));
}
ActionOutcome done(std::string_view sentence) {
  return ActionOutcome::result(actions::dialog_result(sentence));
}

// A failed ready check as the request's outcome; none to go on.
std::optional<ActionOutcome> refused(SuiteActionHost& host) {
  // Readiness is read here, once per request, just before the call would start.
  auto checked = actions::check_call_ready(host, host.readiness());
  if (!checked) return fail(checked.error());
  // A text held here counts as a successful result although no call was started; the empty
  // alternative gives a null pointer and lets the caller go on.
  if (auto* result = std::get_if<std::string>(&checked.value()))
    return ActionOutcome::result(std::move(*result));
  return std::nullopt;
}

}  // namespace

// The three flags at the end of a row are `safe`, `user_only` and `read_only`, in that order. A
// new action needs a row, the array size here and in the header, and a branch in `run` with the
// same id.
const std::array<ActionSpec, 5> kActionSpecs{{
    {"qev.open", "Open Qev", "Qev öffnen", "Open Qev", kOpenSchema, "open", true, false, true},
    {"qev.joinPersonalRoom", "Open my permanent room", "Festen Raum öffnen",
     "Open my permanent room", kJoinSchema, "joinPersonalRoom", true, true, false},
    {"qev.knockContact", "Knock at a Qev contact", "Anklopfen", "Knock", kKnockSchema,
     "knockContact", true, true, false},
    {"qev.openContactChat", "Open the chat with a Qev contact", "Chat öffnen", "Open chat",
     kChatSchema, "openContactChat", true, true, false},
    {"qev.refreshContactStatus", "Refresh Qev's contact status", "Kontaktstatus prüfen",
     "Check contact status", kRefreshSchema, "refreshContactStatus", false, false, true},
}};

std::string set_json_key(std::string_view text, std::string_view key,
                         const std::optional<nlohmann::json>& value) {
  nlohmann::json object = read_object(text);
  object.erase(std::string(key));
  // No value leaves the key removed, whereas a JSON null is a value and is stored as `null`.
  if (value) object[std::string(key)] = *value;
  return compact(object);
}

std::string write_title_and_safe(std::string_view text, std::optional<std::string_view> title_de,
                                 std::optional<std::string_view> title_en, bool safe) {
  nlohmann::json title = nlohmann::json::object();
  if (title_de) title["de"] = std::string(*title_de);
  if (title_en) title["en"] = std::string(*title_en);
  nlohmann::json object = read_object(text);
  object.erase("safe");
  // A false flag is expressed by the missing key, never by `false`; the two flag writers below do
  // the same.
  if (safe) object["safe"] = true;
  object.erase("title");
  // With neither language given, an older title is dropped and no empty object is left in its
  // place.
  if (!title.empty()) object["title"] = std::move(title);
  return compact(object);
}

std::string write_user_only(std::string_view text, bool flag) {
  return set_json_key(text, "userOnly", flag ? std::optional<nlohmann::json>(true) : std::nullopt);
}

std::string write_read_only(std::string_view text, bool flag) {
  return set_json_key(text, "readOnly", flag ? std::optional<nlohmann::json>(true) : std::nullopt);
}

std::vector<tg::ActionRegistration> catalogue_rows(tg::Instant updated_at) {
  std::vector<tg::ActionRegistration> rows;
  for (const ActionSpec& spec : kActionSpecs) {
    std::string dispatch =
        compact(nlohmann::json{{"kind", "work"}, {"name", std::string(spec.name)}});
    // Each writer parses the text again and touches only its own keys, so `kind` and `name`
    // survive. For `qev.open` the outcome has `kind`, `name`, `readOnly`, `safe` and `title`, but
    // no `userOnly`.
    dispatch = write_title_and_safe(dispatch, spec.title_de, spec.title_en, spec.safe);
    dispatch = write_read_only(write_user_only(dispatch, spec.user_only), spec.read_only);
    rows.push_back({std::string(spec.id), std::string(spec.title), std::string(spec.param_schema),
                    std::move(dispatch), updated_at, tg::SuiteApp::Qev});
  }
  return rows;
}

namespace actions {

std::string dialog_result(std::string_view sentence) {
  return json_dump(nlohmann::json{{"dialog", std::string(sentence)}});
}

HostResult<nlohmann::json> parse_params(std::string_view text,
                                        const std::vector<std::string_view>& allowed) {
  // The size is measured before trimming, so 4097 blanks are refused while 4096 count as `{}`. It
  // also bounds what the parser is given.
  if (text.size() > kParamsLimit) return err(std::string(kUnreadableRequest));
  text = tavro::support::trim_white_space(text);
  if (text.empty()) return nlohmann::json::object();
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return err(std::string(kUnreadableRequest));
  for (const auto& [key, member] : value.items()) {
    bool known = false;
    // With an empty allowed list this loop never runs, so the first member found refuses the
    // request.
    for (std::string_view a : allowed) known = known || a == key;
    if (!known) return err(std::string(kUnreadableRequest));
  }
  return value;
}

HostResult<std::pair<std::string, std::string>> with_contact(SuiteActionHost& host,
                                                             std::string_view text) {
  auto params = parse_params(text, {"contactId"});
  if (!params) return err(params.error());
  const auto it = params.value().find("contactId");
  // Blank parameters end here too, since they parse to an object without the member. The type test
  // must precede `get_ref`, which throws for a non-string.
  if (it == params.value().end() || !it->is_string()) return err(std::string(kBadContactId));
  auto id = hyphenated_uuid(it->get_ref<const std::string&>());
  if (!id) return err(std::string(kBadContactId));
  auto name = host.contact_name(*id);
  // Two different failures: the lookup itself failed and brings its own text, or it worked and
  // found no such contact.
  if (!name) return err(name.error());
  if (!name.value()) return err(std::string(kUnknownContact));
  return std::pair{std::move(*id), std::move(*name.value())};
}

HostResult<ReadyCheck> check_call_ready(SuiteActionHost& host, const Readiness& ready) {
  // The order decides which text is given when several conditions fail. The hidden-card test must
  // stay ahead of the name test, because that one raises the card, which must not happen during a
  // screen share.
  if (!ready.idle) return err(std::string(kLeaveCallFirst));
  if (!ready.card_visible) return err(std::string(kCardHidden));
  if (!ready.named) {
    host.show_card();
    return ReadyCheck{
        json_dump(nlohmann::json{{"asking", true}, {"dialog", std::string(kNameNeeded)}})};
  }
  return ReadyCheck{};
}

// Ids match exactly, case included.
ActionOutcome run(SuiteActionHost& host, std::string_view id, std::string_view params) {
  if (id == "qev.open") {
    if (auto p = parse_params(params, {}); !p) return fail(p.error());
    host.show_card();
    return done(kOpened);
  }
  if (id == "qev.joinPersonalRoom") {
    if (auto p = parse_params(params, {}); !p) return fail(p.error());
    if (auto stop = refused(host)) return std::move(*stop);
    auto joined = host.join_personal_room();
    if (!joined) return fail(joined.error());
    return done(joined.value() == JoinOutcome::Joined ? kInPersonalRoom : kOpeningPersonalRoom);
  }
  if (id == "qev.knockContact") {
    auto contact = with_contact(host, params);
    if (!contact) return fail(contact.error());
    // Checked after the contact, so a bad or unknown id gets its own error even while a call runs,
    // and the card is not raised for it.
    if (auto stop = refused(host)) return std::move(*stop);
    auto knocked = host.knock_contact(contact.value().first);
    if (!knocked) return fail(knocked.error());
    // A knock still running when the wait ended has been made all the same.
    return done("Bei " + contact.value().second + " angeklopft.");
  }
  if (id == "qev.openContactChat") {
    auto contact = with_contact(host, params);
    if (!contact) return fail(contact.error());
    // Opening a chat starts no call, so only the card's visibility counts; a running call or a
    // missing name does not stop it.
    if (!host.readiness().card_visible) return fail(kCardHidden);
    if (auto opened = host.open_contact_chat(contact.value().first); !opened)
      return fail(opened.error());
    // Shown only once the chat has opened, so a failure does not bring up the card.
    host.show_card();
    return done("Der Chat mit " + contact.value().second + " ist in Qev geöffnet.");
  }
  if (id == "qev.refreshContactStatus") {
    if (auto p = parse_params(params, {}); !p) return fail(p.error());
    // The host decides whether a refresh is due. A refusal is answered as a normal result, not as
    // an error, and `refresh_contacts` is then not called.
    if (!host.begin_contact_refresh()) return done(kRefreshedRecently);
    if (auto started = host.refresh_contacts(); !started) return fail(started.error());
    return done(kRefreshing);
  }
  return fail(kUnknownAction);
}

}  // namespace actions

}  // namespace qev::app::suite
