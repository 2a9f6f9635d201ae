#include "merchant/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace tallyvet::merchant {
namespace {

using namespace internal;

TEST(ValidReference, Table) {
  struct Case {
    std::string ref;
    bool valid;
  };
  const Case cases[] = {
      {"cus_1", true},
      {"A", true},
      {"9.a_b:c-d", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"_cus", false},
      {".cus", false},
      {"-cus", false},
      {"cus 1", false},
      {"cus/1", false},
      {"cüs", false},
      {"cus\n", false},
      // Runs of digits: eleven and twelve pass, thirteen fail, also joined by separators.
      {"ord_20261015000", true},
      {"ord_202610150001", true},
      {"ord_2026101500012", false},
      {"112-3456789-1234567", false},
      {"4111.1111.1111.1111", false},
      {"4111...1111...1111...1111", false},
      {"4111....1111....1111....1111", true},  // four separators break the run
      {"1234567890123", false},
      // A canonical UUID passes in one case; mixed case is card-shaped.
      {"123e4567-e89b-42d3-a456-426614174000", true},
      {"123E4567-E89B-42D3-A456-426614174000", true},
      {"123E4567-E89B-42D3-A456-426614174000x", false},
      {"123e4567-E89B-42D3-A456-426614174000", false},
      {"123e4567-e89b-02d3-a456-426614174000", false},  // version 0 is not canonical
      {"11111111-1111-1111-8111-111111111111", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidReference(c.ref), c.valid) << c.ref;
}

TEST(CardShapedRef, UUIDWithDigitRunIsNotCardShaped) {
  EXPECT_FALSE(cardShapedRef("11111111-1111-1111-8111-111111111111"));
  EXPECT_TRUE(cardShapedRef("11111111-1111-1111-8111-11111111111"));
  EXPECT_FALSE(cardShapedRef("abc"));
}

}  // namespace
}  // namespace tallyvet::merchant
