/*
 * Checks WorkspaceTable, keyed by workspace id: remove hands back the entry once and nothing on a
 * second call, the id can be inserted again afterwards, and drain returns every entry and leaves
 * the table empty.
 */
#include "corvind/supervisor/workspace_table.hpp"

#include <gtest/gtest.h>

namespace corvind::supervisor {
namespace {

const wsproto::Uuid kEntryWs = *wsproto::Uuid::parse("0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c10");

TEST(WorkspaceTable, RemoveAndDrain) {
  WorkspaceTable t;
  t.insert(kEntryWs, WorkspaceEntry{.sandbox = {}, .port = 5});
  EXPECT_EQ(t.port_of(kEntryWs), std::optional<std::uint16_t>(5));
  EXPECT_TRUE(t.remove(kEntryWs).has_value());
  EXPECT_FALSE(t.remove(kEntryWs).has_value());
  t.insert(kEntryWs, WorkspaceEntry{.sandbox = {}, .port = 6});
  EXPECT_EQ(t.drain().size(), 1u);
  EXPECT_EQ(t.size(), 0u);
}

}  // namespace
}  // namespace corvind::supervisor
