#include "common/pagebuffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

namespace {

size_t residentPages(const common::PageBuffer& b) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> v((b.size() + page - 1) / page);
  if (::mincore(const_cast<unsigned char*>(b.data()), b.size(), v.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (auto c : v) n += c & 1;
  return n;
}

// A flow's buffer costs memory only where data has landed: an idle flow
// holds next to nothing, however large its buffer.
TEST(PageBuffer, PagesBecomeResidentOnlyWhereDataLands) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  common::PageBuffer b(64 * page);
  ASSERT_TRUE(b);
  EXPECT_EQ(b.size(), 64 * page);
  EXPECT_EQ(residentPages(b), 0u);
  b.data()[0] = 1;
  b.data()[10 * page + 3] = 1;
  EXPECT_EQ(residentPages(b), 2u);

  common::PageBuffer moved = std::move(b);
  EXPECT_FALSE(b);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(moved.size(), 64 * page);
  EXPECT_EQ(moved.data()[10 * page + 3], 1);
  EXPECT_FALSE(common::PageBuffer(0));
}

}  // namespace
