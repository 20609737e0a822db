#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vandrel::files {

// What is known of the folders under one folder, as a tree whose every node holds its own name
// alone: a folder deep down costs its name, not a copy of the path of each folder above it. One
// entry 32,767 folders deep held the path of every folder on its way three times over, and took
// 10.5 GB.
template <typename Value>
class FolderTree {
 public:
  struct Node {
    std::optional<Value> value;
    std::unordered_map<std::wstring, std::unique_ptr<Node>> children;
  };

  FolderTree() = default;
  FolderTree(const FolderTree&) = delete;
  FolderTree& operator=(const FolderTree&) = delete;

  // Taken apart a node at a time: a chain of nested destructors as deep as the folders would
  // overflow the stack of a thread.
  ~FolderTree() {
    std::vector<std::unique_ptr<Node>> pending;
    const auto take_children = [&](Node& node) {
      for (auto& [name, child] : node.children) pending.push_back(std::move(child));
    };
    take_children(root_);
    while (!pending.empty()) {
      const std::unique_ptr<Node> node = std::move(pending.back());
      pending.pop_back();
      take_children(*node);
    }
  }

  // The extraction folder itself.
  Node& Root() { return root_; }
  const Node& Root() const { return root_; }

  static Node& Child(Node& parent, std::wstring_view name) {
    std::unique_ptr<Node>& child = parent.children[std::wstring(name)];
    if (!child) child = std::make_unique<Node>();
    return *child;
  }

  // Calls `visit(node, end)` with the node of each folder on the way to `relative`, top down,
  // and where its path ends in `relative`; returns the node of `relative` itself (the root when
  // it is empty).
  template <typename Visit>
  Node& Walk(std::wstring_view relative, wchar_t separator, Visit visit) {
    Node* node = &root_;
    for (std::size_t start = 0; start < relative.size();) {
      std::size_t end = relative.find(separator, start);
      if (end == std::wstring_view::npos) end = relative.size();
      node = &Child(*node, relative.substr(start, end - start));
      visit(*node, end);
      start = end + 1;
    }
    return *node;
  }

  // Calls `visit(node)` with every node below the root, in no order.
  template <typename Visit>
  void ForEachNode(Visit visit) const {
    std::vector<const Node*> pending{&root_};
    while (!pending.empty()) {
      const Node* node = pending.back();
      pending.pop_back();
      for (const auto& [name, child] : node->children) {
        visit(*child);
        pending.push_back(child.get());
      }
    }
  }

 private:
  Node root_;
};

}  // namespace vandrel::files
