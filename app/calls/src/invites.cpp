/*
 * Joins and creates rooms from invite codes and puts invite texts on the clipboard, for the
 * current call as well as for the personal room. Typed input and freshly generated codes take the
 * same way through join_with_input, while the personal commands first open the door with
 * open_personal_door. The Calls lock is not held while the personal code and handle are loaded, so
 * those commands remember the call's generation and compare it again before they act. Slow work
 * goes through run_blocking, whose result has two layers: the outer one tells whether the job ran,
 * the inner one carries the job's own outcome.
 */
#include "qev/app/calls/invites.hpp"

#include <utility>

#include "qev/app/calls/blocking.hpp"
#include "qev/app/calls/calendar.hpp"
#include "qev/app/calls/call_commands.hpp"
#include "qev/app/calls/call_start.hpp"
#include "qev/app/calls/door_task.hpp"
#include "qev/app/calls/snapshot_updates.hpp"
#include "qev/clipboard/clipboard.hpp"

namespace qev::app::calls {

using tavro::support::Err;
using RoomCode = tavro::support::Result<core::InviteCode, std::string>;

namespace {

// Indexed by the numeric value of the parse error's kind, so the order here has to follow that
// enumeration. Entry 3 is a placeholder that join_error_text replaces with a text naming the code
// length.
constexpr std::string_view kJoinErrorTexts[] = {
    "Bitte einen Raumcode oder Einladungs-Link eingeben.",
    "Dies ist kein Qev-Einladungs-Link.",
    "Dieser Einladungscode stammt aus einer älteren Qev-Version. Beide Seiten brauchen die "
    "aktuelle Version von Qev.",
    "",  // formatted with the code length
    "Einladungscodes enthalten weder I, O, 0 noch 1.",
    "Der Einladungscode enthält einen Tippfehler. Bitte erneut prüfen.",
    "Bitte einen von Qev erzeugten Einladungscode verwenden.",
};

std::shared_ptr<state::AppState> app_state_of(surface::App& app) {
  return app.managed().get<state::AppState>();
}

// The copy under the Calls lock the caller holds: the text of the current call's code.
tavro::support::Result<std::optional<std::string>, std::string> invite_to_copy(
    surface::App& app, const CallState& call, const std::optional<std::string>& expected) {
  // An expected code means the caller wants that one room only: if the call is gone or shows
  // another code, the result is an empty optional, which is no error. Without an expectation the
  // same absence is reported to the user.
  if (!call.engine) {
    if (expected) return std::optional<std::string>();
    return Err(std::string(kNoCall));
  }
  auto st = app_state_of(app);
  const auto code_text = st ? st->snapshot().join.code : std::nullopt;
  if (expected && code_text != expected) return std::optional<std::string>();
  if (!code_text) return Err(std::string(kLinkNotReady));
  auto code = core::InviteCode::parse(*code_text);
  if (!code) return Err(std::string(kLinkNotReady));
  return std::optional(call_invite_text(app.env(), code.value()));
}

}  // namespace

std::string join_error_text(std::size_t kind) {
  if (kind == 3)
    return "Einladungscodes haben " + std::to_string(core::kInviteCodeLength) + " Zeichen.";
  // A kind beyond the table falls back to entry 0, the request to enter a code or link.
  if (kind >= std::size(kJoinErrorTexts)) kind = 0;
  return std::string(kJoinErrorTexts[kind]);
}

core::InviteLanguage user_invite_language(const media::EnvSource& env) {
  // The first variable with a usable value decides and later ones are not consulted. With
  // LC_ALL=C.UTF-8 and LANG=de_DE.UTF-8 the invite is therefore English.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = env.lookup(name);
    if (!value || value->empty()) continue;
    std::string first = *value;
    // LANGUAGE may hold a list, of which only the first entry counts: "de:en" gives "de". A list
    // that starts with a colon gives an empty entry, and the search moves on to LC_ALL.
    if (std::string_view(name) == "LANGUAGE") first = first.substr(0, first.find(':'));
    if (first.empty()) continue;
    if (first == "C" || first == "POSIX" || first.starts_with("C."))
      return core::InviteLanguage::English;
    return core::invite_language_for(first);
  }
  return core::InviteLanguage::English;
}

std::string call_invite_text(const media::EnvSource& env, const core::InviteCode& code) {
  return core::invite_text_web(code.str(), user_invite_language(env));
}

std::string personal_invite_text(const media::EnvSource& env, std::string_view link,
                                 const core::InviteCode& code) {
  return core::invite_text_app(link, code.str(), user_invite_language(env));
}

std::string personal_room_link(const core::InviteCode& code, std::optional<std::string_view> handle,
                               std::string_view app_identifier) {
  std::string link = room_link_for(app_identifier, code);
  // The handle is appended as it stands, after the room part of the link; without a handle the
  // link names the room only.
  if (handle) link += "#contact=" + std::string(*handle);
  return link;
}

std::optional<ClipboardWriter> managed_clipboard(surface::App& app) {
  auto clip = app.managed().get<clipboard::Clipboard>();
  if (!clip) return std::nullopt;
  // The writer holds its own reference to the clipboard, so it can be carried into a blocking job.
  // An empty return means the text was written, a set one holds the error text.
  return ClipboardWriter([clip](std::string_view text) { return clip->write_text(text); });
}

boost::asio::awaitable<Outcome> start_checked(surface::App& app, core::InviteCode code) {
  co_return co_await join_room(app, std::move(code));
}

boost::asio::awaitable<Outcome> join_with_input(surface::App& app, std::string input) {
  // The length is checked before parsing, so oversized input never reaches the parser. Each
  // refusal here is both stored as the join error and returned to the caller.
  if (input.size() > kJoinInputLimit) {
    set_join_error(app, std::string(kJoinTooLong), std::string(kJoinTooLongKey));
    co_return Err(std::string(kJoinTooLong));
  }
  auto code = core::InviteCode::from_link_or_code(input);
  if (!code) {
    const auto kind = code.error().kind;
    auto text = join_error_text(static_cast<std::size_t>(kind));
    set_join_error(app, text, std::string(core::join_error_key(kind)));
    co_return Err(std::move(text));
  }
  co_return co_await start_checked(app, std::move(code).value());
}

boost::asio::awaitable<Outcome> create_adhoc_room(surface::App& app) {
  auto code = core::InviteCode::generate();
  if (!code) co_return Err(std::string(kNoSafeCode));
  // The grouped form serves twice: as the input to join and as the text expected by the copy
  // below. That comparison is on the exact string, so the copy happens only if the snapshot holds
  // the code in this same form.
  const std::string grouped = code->grouped();
  if (auto joined = co_await join_with_input(app, grouped); !joined) co_return joined;
  auto calls = Calls::get(app);
  if (!calls) co_return Err(calls.error());
  // If the room was left or replaced after joining, the copy ends as a success and leaves the
  // clipboard alone.
  co_return co_await copy_current_invite(calls.value(), app, grouped);
}

boost::asio::awaitable<Outcome> copy_current_invite(std::shared_ptr<Calls> calls, surface::App& app,
                                                    std::optional<std::string> expected) {
  // Held across the clipboard write, so the call cannot change under it.
  auto guard = co_await calls->lock();
  auto text = invite_to_copy(app, calls->state(), expected);
  if (!text) co_return Err(text.error());
  // No text and no error means that the expected code is no longer current.
  if (!text.value()) co_return Outcome{};
  auto writer = managed_clipboard(app);
  if (!writer) co_return Err(std::string(kClipboardNotReady));
  auto written = co_await run_blocking([writer = *writer, t = *text.value()] { return writer(t); });
  // Here the job itself failed; in the next line the job ran and the writer returned its own error
  // text.
  if (!written) co_return Err(std::string(kInviteCopyFailed));
  if (*written) co_return Err(std::move(**written));
  co_return Outcome{};
}

boost::asio::awaitable<RoomCode> open_personal_door(surface::App& app) {
  auto room = app.managed().get<PersonalRoom>();
  if (!room) co_return Err(std::string(kSecretsNotReady));
  auto code = co_await run_blocking([room] { return room->load_or_create(); });
  if (!code) co_return Err(std::string(kPersonalRoomUnreadable));
  if (!*code) co_return Err(code->error());
  // The door is switched on only once a code could be loaded or created, so a failed load leaves
  // the setting untouched.
  auto saved = co_await run_blocking([room] { return room->switch_door_on(); });
  if (!saved) co_return Err(std::string(kDoorSaveFailed));
  if (!*saved) co_return Err(saved->error());
  // The saved state is published before the retry, so it is shown even if the retry then fails.
  app.events().emit_snapshot(saved->value());
  // A door that failed before stays closed until it is asked again.
  if (saved->value().door.error)
    if (auto door = app.managed().get<DoorService>())
      if (auto retried = door->retry(); !retried) co_return Err(retried.error());
  co_return std::move(*code).value();
}

boost::asio::awaitable<Outcome> copy_personal_invite(surface::App& app) {
  auto got = Calls::get(app);
  if (!got) co_return Err(got.error());
  auto calls = std::move(got).value();
  // Identifies the call state for which the copy was asked. The lock is released after this block,
  // and a later mismatch cancels the copy.
  std::uint64_t generation = 0;
  {
    auto guard = co_await calls->lock();
    if (auto free = personal_link_available(app, calls->state()); !free) co_return free;
    generation = calls->state().generation;
  }
  auto code = co_await open_personal_door(app);
  if (!code) co_return Err(code.error());
  auto room = app.managed().get<PersonalRoom>();
  if (!room) co_return Err(std::string(kSecretsNotReady));
  // Read before the handle, so the number passed to with_store_locked dates from before the handle
  // was loaded. Read afterwards, it could belong to a newer contact state than the link does.
  const std::uint64_t contact_generation = room->contact_generation();
  auto handle = co_await run_blocking([room] { return room->contact_handle(); });
  if (!handle) co_return Err(std::string(kIdentityUnreadable));
  if (!*handle) co_return Err(handle->error());
  const auto& h = handle->value();
  const std::string link =
      personal_room_link(code.value(), h ? std::optional<std::string_view>(*h) : std::nullopt,
                         calls->deps().app_identifier);
  std::string text = personal_invite_text(app.env(), link, code.value());
  // The checks once more before the blocking step, and a third time inside it.
  auto checked = [&app, calls, generation](CallState& call) -> Outcome {
    if (call.generation != generation) return Err(std::string(kCopyCancelled));
    return personal_link_available(app, call);
  };
  {
    auto guard = co_await calls->lock();
    if (auto ok = checked(calls->state()); !ok) co_return ok;
  }
  auto out = co_await run_blocking(
      [&app, room, calls, checked, contact_generation, text = std::move(text)]() -> Outcome {
        // The lambda keeps room and calls alive through its copies of the pointers, while app is
        // captured by reference and has to outlive the job.
        return room->with_store_locked(contact_generation, [&]() -> Outcome {
          // The Calls lock is taken inside with_store_locked and held across the clipboard write,
          // so the generation just checked still applies when the text is written. Code that needs
          // both should keep this order. A blocking lock is used because this lambda is no
          // coroutine and cannot await.
          auto guard = calls->lock_blocking();
          if (auto ok = checked(calls->state()); !ok) return ok;
          auto writer = managed_clipboard(app);
          if (!writer) return Err(std::string(kClipboardNotReady));
          if (auto failed = (*writer)(text)) return Err(std::move(*failed));
          return Outcome{};
        });
      });
  if (!out) co_return Err(std::string(kPersonalCopyFailed));
  co_return std::move(*out);
}

boost::asio::awaitable<Outcome> join_personal_room(surface::App& app) {
  auto got = Calls::get(app);
  if (!got) co_return Err(got.error());
  auto calls = std::move(got).value();
  // The previous call is cleared before the door is touched. The generation returned here marks
  // the new attempt, and the later steps use it to tell whether they still belong to it.
  auto generation = co_await clear_for_new_call(calls, app, std::nullopt);
  if (!generation) co_return Err(generation.error());
  auto code = co_await open_personal_door(app);
  // The call was already prepared, so a door failure goes through release_call_media with the same
  // generation instead of returning directly.
  if (!code) co_return co_await release_call_media(code.error(), calls, app, generation.value());
  {
    auto guard = co_await calls->lock();
    const CallState& call = calls->state();
    // While the door was opening, the attempt may have been replaced or ended. It then stops
    // quietly, without publishing a link or starting a call.
    if (call.generation != generation.value() || !call.starting) co_return Outcome{};
    if (auto st = app_state_of(app))
      app.events().emit_snapshot(
          snapshot_set_adhoc_link(*st, code.value(), calls->deps().app_identifier));
  }
  co_return co_await start_call(calls, app, join_profile(app, code->str()), generation.value());
}

void bind_invite_commands(surface::App& app, commands::Dispatch& dispatch) {
  dispatch.bind("join", [&app](commands::Call call) {
    // The argument has to be read before call is moved into run_command; on failure the reply is
    // still here to be answered directly.
    auto input = commands::arg<std::string>(call, "input");
    if (!input) return call.reply.fail(input.error());
    run_command(app, std::move(call),
                [&app, text = std::move(input).value()] { return join_with_input(app, text); });
  });
  dispatch.bind("create_adhoc_room", [&app](commands::Call call) {
    run_command(app, std::move(call), [&app] { return create_adhoc_room(app); });
  });
  dispatch.bind("join_personal_room", [&app](commands::Call call) {
    run_command(app, std::move(call), [&app] { return join_personal_room(app); });
  });
  dispatch.bind("copy_invite", [&app](commands::Call call) {
    // Unlike its neighbours this lambda is itself a coroutine and reaches app through its closure,
    // so run_command has to keep the closure alive until the coroutine has finished.
    run_command(app, std::move(call), [&app]() -> boost::asio::awaitable<Outcome> {
      auto calls = Calls::get(app);
      if (!calls) co_return Err(calls.error());
      co_return co_await copy_current_invite(calls.value(), app, std::nullopt);
    });
  });
  dispatch.bind("copy_personal_invite", [&app](commands::Call call) {
    run_command(app, std::move(call), [&app] { return copy_personal_invite(app); });
  });
  bind_calendar_commands(app, dispatch);
}

}  // namespace qev::app::calls
