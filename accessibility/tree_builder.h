// AXTreeBuilder: builds the node record of an element and its subtree down to a depth limit,
// sibling groups of parallelThreshold or more children on several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "accessibility/element_wrapper.h"
#include "accessibility/tree_node.h"

namespace havrel::ax {

enum class SiblingBuild {
    Parallel, // groups at or above the threshold are spread over worker threads
    InOrder, // every group is built on the calling thread (a source without concurrent reads)
};

class AXTreeBuilder {
public:
    // maxDepth: the deepest level whose children are still read is maxDepth - 1, so a
    // tree built from depth 0 holds nodes down to depth maxDepth; 0 or less gives the start
    // node alone. parallelThreshold: the smallest child count built in parallel.
    AXTreeBuilder(int64_t maxDepth, int64_t parallelThreshold, SiblingBuild siblings);
    // With the sibling build that the services in use allow.
    AXTreeBuilder(int64_t maxDepth, int64_t parallelThreshold);

    // The node of `from` at `depth` (0 for the start). Never fails.
    AXTreeNode buildTree(const AXElementWrapper& from, int64_t depth) const;
    // Compact JSON of the tree from depth 0; none when encoding fails.
    std::optional<std::string> buildTreeJSON(const AXElementWrapper& from) const;

    int64_t maxDepth() const { return m_maxDepth; }

private:
    std::vector<AXTreeNode> buildChildrenConcurrently(
        const std::vector<AXElementWrapper>& children, int64_t depth) const;

    int64_t m_maxDepth;
    int64_t m_parallelThreshold;
    SiblingBuild m_siblings;
};

// Runs body(i) for every i below n on a pool of threads (the caller's among them) and
// returns when all are done. Extra threads come from one process-wide budget, so nested
// calls never start more than a few threads per core; without budget the caller runs all.
void concurrent_perform(std::size_t n, const std::function<void(std::size_t)>& body);

} // namespace havrel::ax
