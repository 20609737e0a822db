#pragma once

#include <algorithm>
#include <functional>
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
  // Children are found by a view of the name, with no string made for the look-up.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::wstring_view name) const {
      return std::hash<std::wstring_view>{}(name);
    }
  };

 public:
  struct Node {
    std::optional<Value> value;
    std::unordered_map<std::wstring, std::unique_ptr<Node>, NameHash, std::equal_to<>> children;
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
    auto known = parent.children.find(name);
    if (known == parent.children.end()) {
      known = parent.children.emplace(std::wstring(name), std::make_unique<Node>()).first;
    }
    return *known->second;
  }

  // Calls `visit(node, end)` with the node of each folder on the way to `relative`, top down,
  // and where its path ends in `relative`; returns the node of `relative` itself (the root when
  // it is empty). `visit` walks no tree itself.
  // The nodes of the last walk are kept with their path: a package's files come folder by folder,
  // and the folders that the next walk shares with it are not looked up again. A package that
  // changes folder with every file otherwise hashed every name on the way, for each look.
  template <typename Visit>
  Node& Walk(std::wstring_view relative, wchar_t separator, Visit visit) {
    const std::size_t same = static_cast<std::size_t>(
        std::mismatch(relative.begin(), relative.end(), last_path_.begin(), last_path_.end())
            .first -
        relative.begin());
    std::size_t kept = 0;
    std::size_t start = 0;
    while (kept < last_nodes_.size() && last_separator_ == separator && start < relative.size()) {
      const std::size_t end = last_nodes_[kept].end;
      if (end > same || (end < relative.size() && relative[end] != separator)) break;
      start = end + 1;
      ++kept;
    }
    last_nodes_.resize(kept);
    Node* node = kept == 0 ? &root_ : last_nodes_.back().node;
    while (start < relative.size()) {
      std::size_t end = relative.find(separator, start);
      if (end == std::wstring_view::npos) end = relative.size();
      node = &Child(*node, relative.substr(start, end - start));
      last_nodes_.push_back({node, end});
      start = end + 1;
    }
    last_path_.assign(relative);
    last_separator_ = separator;
    for (const Step& step : last_nodes_) visit(*step.node, step.end);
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
  struct Step {
    Node* node;
    std::size_t end;
  };

  Node root_;
  // The last walk: its path, and the node of each folder on its way with where it ends there.
  std::wstring last_path_;
  wchar_t last_separator_ = L'\0';
  std::vector<Step> last_nodes_;
};

}  // namespace vandrel::files
