// What "add" plans for a participant: the participant's one record (door
// link, identity, stored) with the open requests in both directions.
#include <gtest/gtest.h>

#include "qev/app/contacts/contact_exchange.hpp"

namespace qev::app::contacts {
namespace {

using A = ContactAction;
using calls::PeerContact;

// A link without an identity is filed under "other", so it belongs to a key the participant has
// not shown. With both set, the link's key and the identity agree.
PeerContact peer(bool identity, bool link, bool stored) {
  PeerContact p;
  if (identity) p.identity = "key";
  if (link) p.door_link = std::pair(identity ? "key" : "other", "ABCD-EFGH-JKMN-PQRS-TVWX");
  p.stored = stored;
  return p;
}

// Each plan has two independent steps: the first shares our contact or responds to a request, the
// second requests theirs or saves a card already held. With own on, not asked and an identity but
// no link, the plan is Share and Request; once requested is set, the second step drops out and
// Share remains.
TEST(PlanContactAdd, StepsFollowTheRecordAndTheOpenRequests) {
  const struct {
    const char* what;
    bool own, asked;
    // Empty means that no record exists, which the loop passes on as a null pointer; that differs
    // from a record with nothing in it.
    std::optional<PeerContact> p;
    bool requested;
    AddPlan plan;
  } cases[] = {
      {"no record yet", true, false, std::nullopt, false, {A::Share, std::nullopt}},
      {"no record, asked", true, true, std::nullopt, false, {A::Respond, std::nullopt}},
      {"own identity off, no record", false, true, std::nullopt, false, {}},
      {"identity, nothing held",
       true,
       false,
       peer(true, false, false),
       false,
       {A::Share, A::Request}},
      {"identity, already asked", true, false, peer(true, false, false), true, {A::Share, {}}},
      {"asked and a card held", true, true, peer(true, true, false), false, {A::Respond, A::Save}},
      {"own identity off, card held",
       false,
       false,
       peer(true, true, false),
       false,
       {std::nullopt, A::Save}},
      {"no identity", true, false, peer(false, false, false), false, {}},
      {"no identity, asked", true, true, peer(false, false, false), false, {A::Respond, {}}},
      {"link without identity", true, false, peer(false, true, false), false, {}},
      {"stored: nothing shared or asked", true, false, peer(true, false, true), false, {}},
      {"stored with its card", true, false, peer(true, true, true), false, {std::nullopt, A::Save}},
  };
  for (const auto& c : cases) {
    const auto plan = plan_contact_add(c.own, c.asked, c.p ? &*c.p : nullptr, c.requested);
    EXPECT_EQ(plan, c.plan) << c.what;
  }
}

TEST(PlanContactAdd, ActionNamesAreTheCommandValues) {
  EXPECT_EQ(parse_contact_action("share"), A::Share);
  EXPECT_EQ(parse_contact_action("add"), A::Add);
  // Names must match exactly: an empty string, another case, an unknown word and a trailing blank
  // all give nullopt.
  for (const char* bad : {"", "Add", "befriend", "save "})
    EXPECT_EQ(parse_contact_action(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace qev::app::contacts
