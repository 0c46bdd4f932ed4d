// The decoder search's tree: one top-level row per decoder, drawn from its
// node (title runs, bold where the node says; a vertical gradient, lime to
// green, or yellow to red for a decoder outside this PC's subnets; the state
// icon for state 1) and its details as label and value in two columns.
//
// Invariants: every text is drawn as plain text, never parsed; the nodes
// (and their records) live exactly as long as their rows.
#pragma once

#include <QTreeWidget>
#include <vector>

#include "ui/DiscoveryNodes.h"

namespace ui {

class TDiscoveryTree : public QTreeWidget {
 public:
  explicit TDiscoveryTree(QWidget* parent = nullptr);

  // Replaces every row with `nodes`, each expanded with its children.
  void ShowNodes(std::vector<TDiscoveryNode> nodes);
  void ClearNodes() { ShowNodes({}); }
  const std::vector<TDiscoveryNode>& Nodes() const { return nodes_; }
  // The node of a top-level row, or null.
  const TDiscoveryNode* NodeOf(const QModelIndex& index) const;

 private:
  std::vector<TDiscoveryNode> nodes_;
};

}  // namespace ui
