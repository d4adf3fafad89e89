#include <gtest/gtest.h>

#include "hl7/OrderManagmentMessage.h"

// The stored texts are what the broker matches rows by: only the exact
// lower-case texts name a kind.
TEST(OrderManagmentMessage, StoredTextsRoundTripAndCompareExactly) {
  for (auto message : {TOrderManagmentMessage::ommAdd, TOrderManagmentMessage::ommAddOrUpdate,
                       TOrderManagmentMessage::ommDelete}) {
    EXPECT_EQ(OrderManagmentMessageFromText(OrderManagmentMessageText(message)), message);
  }
  for (const char* text : {"Add", "ADD", "add ", "", "update", "Delete"}) {
    EXPECT_FALSE(OrderManagmentMessageFromText(text).has_value()) << text;
  }
  EXPECT_EQ(OrderManagmentMessageDisplayName(TOrderManagmentMessage::ommAddOrUpdate), "Add or update");
}
