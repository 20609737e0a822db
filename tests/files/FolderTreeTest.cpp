#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/FolderTree.h"

namespace vandrel::files {
namespace {

// A walk reaches the folders of its own path whatever walk came before it: it shares the nodes
// of the walk before only where both paths hold the same whole folder. Each node is marked with
// the path that first reached it, and every later walk through it must come by that path.
TEST(FolderTree, EachWalkReachesTheFoldersOfItsOwnPath) {
  struct Case {
    std::wstring path;
    std::vector<std::size_t> ends;
  };
  const Case walks[] = {
      {L"a/b", {1, 3}},   {L"a/bc", {1, 4}},     {L"a/b/c", {1, 3, 5}}, {L"a", {1}},
      {L"", {}},          {L"ab/c", {2, 4}},     {L"a/b", {1, 3}},      {L"/x", {0, 2}},
      {L"", {}},          {L"a//b/", {1, 2, 4}}, {L"a/b/", {1, 3}},     {L"a/b/c/d", {1, 3, 5, 7}},
      {L"a/b|c", {1, 5}},
  };
  FolderTree<std::wstring> tree;
  for (const Case& walk : walks) {
    SCOPED_TRACE(std::string(walk.path.begin(), walk.path.end()));
    std::vector<std::size_t> ends;
    FolderTree<std::wstring>::Node* last = &tree.Root();
    FolderTree<std::wstring>::Node& reached =
        tree.Walk(walk.path, L'/', [&](FolderTree<std::wstring>::Node& node, std::size_t end) {
          const std::wstring on_way = walk.path.substr(0, end);
          if (!node.value) node.value = on_way;
          EXPECT_EQ(*node.value, on_way);
          ends.push_back(end);
          last = &node;
        });
    EXPECT_EQ(ends, walk.ends);
    EXPECT_EQ(&reached, last);
  }
}

}  // namespace
}  // namespace vandrel::files
