#pragma once

// The path rules of the scripted servers' trees (ScriptedSftpServer, HostileDav): absolute
// paths, no trailing '/', and folders that contain themselves.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace jyr_test::tree {

inline std::string trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

inline std::string parent_of(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos || pos == 0) return "/";
  return path.substr(0, pos);
}

inline std::string name_of(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

inline std::string child_path(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Where a path below a self-containing folder lands: every folder below `loop` is `loop`
// itself, so /loop/a/b/x is /loop/x. `is_dir` says whether the loop's own child of a name is a
// folder; none when the path is not below a loop or names no child of it.
template <class IsDir>
std::optional<std::string> through_loops(const std::string& path, const std::vector<std::string>& loops,
                                         IsDir&& is_dir) {
  for (const auto& loop : loops) {
    if (path.size() <= loop.size() || path.compare(0, loop.size() + 1, loop + "/") != 0) continue;
    const std::string child = child_path(loop, name_of(path));
    auto dir = is_dir(child);
    if (!dir) return std::string();
    return *dir ? loop : child;
  }
  return std::nullopt;
}

// Puts a node into a tree of nodes by path (each with `children` names and a `dir` flag), and
// its name into its parent's children the first time.
template <class Node>
void put(std::map<std::string, Node>& nodes, const std::string& path, Node node) {
  const std::string p = trimmed(path);
  auto parent = nodes.find(parent_of(p));
  if (parent != nodes.end() && !nodes.count(p)) parent->second.children.push_back(name_of(p));
  nodes[p] = std::move(node);
}

// The node a path reaches, through self-containing folders; its own path in `real`.
template <class Node>
Node* find(std::map<std::string, Node>& nodes, const std::vector<std::string>& loops, const std::string& raw,
           std::string* real) {
  std::string path = trimmed(raw);
  auto looped = through_loops(path, loops, [&](const std::string& child) -> std::optional<bool> {
    auto it = nodes.find(child);
    if (it == nodes.end()) return std::nullopt;
    return it->second.dir;
  });
  if (looped && looped->empty()) return nullptr;
  if (looped) path = *looped;
  auto it = nodes.find(path);
  if (it == nodes.end()) return nullptr;
  if (real) *real = path;
  return &it->second;
}

}  // namespace jyr_test::tree
