/*
 * Checks the functions that turn stored contacts into the section the interface shows, working on
 * plain values without a store or a runtime. One test fixes the colour numbers; the other takes a
 * single snapshot through a refresh, a failure and a change, so each step depends on the state the
 * one before it left.
 */
#include "qev/app/contacts/section.hpp"

#include <gtest/gtest.h>

namespace qev::app::contacts {
namespace {

Contact contact(std::string id, std::optional<std::string> seed = std::nullopt) {
  // Without a seed the contact has no identity either.
  Contact c{std::move(id), "Ada", core::InviteCode::generate().value(), std::nullopt, std::nullopt};
  if (seed) {
    std::array<std::uint8_t, 32> key{};
    c.identity = core::PublicKeyHandle::encode(key);
    c.ovidra_seed = core::OvidraIdentity::parse(*seed).value();
  }
  return c;
}

TEST(ContactsSection, ColourComesFromTheSeedElseTheIdBytes) {
  const std::string tail(30, '0');
  // 0x0f is 15 and 15 % 4 = 3; likewise 16 gives 0 and 255 gives 3.
  EXPECT_EQ(contact_colour(contact("x", "a1_0f" + tail)), 3);
  EXPECT_EQ(contact_colour(contact("x", "a1_10" + tail)), 0);
  EXPECT_EQ(contact_colour(contact("x", "a1_ff" + tail)), 3);
  EXPECT_EQ(contact_colour(contact("ab")), ('a' + 'b') % 4);  // 195 % 4 = 3
  EXPECT_EQ(contact_colour(contact("0b8f6c52-6a0e-4f1e-9d25-1c7f0e2a4b11")) < 4, true);
}

TEST(ContactsSection, TheRefreshStepsAndAChangeMoveTheSection) {
  forms::ContactsSnapshot s;
  const ContactList list{contact("id-1"), contact("id-2")};
  refresh_started(s);
  EXPECT_TRUE(s.loading);
  list_loaded(s, list, {{"id-2", 5}, {"ID-1", 9}});
  ASSERT_EQ(s.items.size(), 2u);
  EXPECT_EQ(s.items[0].unread, 0u);  // looked up by the exact id
  EXPECT_EQ(s.items[1].unread, 5u);
  EXPECT_TRUE(s.loaded);
  status_probed(s, "id-2", forms::ContactStatus::Busy);
  // A result for an id not in the list is dropped.
  status_probed(s, "gone", forms::ContactStatus::Dnd);
  EXPECT_EQ(s.items[1].status, forms::ContactStatus::Busy);
  EXPECT_EQ(s.items[0].status, std::nullopt);
  refresh_finished(s);
  EXPECT_FALSE(s.loading);
  refresh_started(s);
  // A new refresh clears old statuses.
  EXPECT_EQ(s.items[1].status, std::nullopt);
  list_failed(s);
  EXPECT_EQ(s, (forms::ContactsSnapshot{false, false, std::string(kListUnreadable), {}}));
  // A successful change also clears the earlier error.
  update_contacts_snapshot(s, {});
  EXPECT_EQ(s, (forms::ContactsSnapshot{true, false, std::nullopt, {}}));
}

}  // namespace
}  // namespace qev::app::contacts
