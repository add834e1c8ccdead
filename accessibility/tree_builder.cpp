// Building node trees, sibling subtrees in parallel.
#include "accessibility/tree_builder.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace havrel::ax {

namespace {

// Extra worker threads alive at once, across all parallel steps.
std::atomic<int> worker_budget { std::max(2, int(std::thread::hardware_concurrency()) * 2) };

// Claims up to `wanted` threads with a compare-and-swap loop; a failed exchange reloads
// `available`, and an empty budget gives 0. With 3 left and 5 wanted, it takes 3 and leaves 0.
int take_workers(int wanted)
{
    int available = worker_budget.load();
    while (available > 0) {
        int take = std::min(available, wanted);
        if (worker_budget.compare_exchange_weak(available, available - take))
            return take;
    }
    return 0;
}

} // namespace

void concurrent_perform(std::size_t n, const std::function<void(std::size_t)>& body)
{
    if (n == 0)
        return;
    // Each thread, the caller included, claims the next unclaimed index until all n are taken, so
    // the work still gets done when no extra thread is granted.
    std::atomic<std::size_t> next { 0 };
    auto run = [&] {
        for (std::size_t i = next++; i < n; i = next++)
            body(i);
    };
    // Asks for one thread fewer than n, since the caller runs too, and never more than 64: n = 10
    // asks for 9.
    const int workers = n > 1 ? take_workers(int(std::min<std::size_t>(n - 1, 64))) : 0;
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (int i = 0; i < workers; ++i)
        threads.emplace_back(run);
    run();
    for (auto& t : threads)
        t.join();
    // Returns the threads to the budget only after every join, so the budget never counts a thread
    // that is still running.
    worker_budget += workers;
}

AXTreeBuilder::AXTreeBuilder(int64_t maxDepth, int64_t parallelThreshold, SiblingBuild siblings)
    : m_maxDepth(maxDepth)
    , m_parallelThreshold(parallelThreshold)
    , m_siblings(siblings)
{
}

// Chooses Parallel only when the element source reports that it allows concurrent reads.
AXTreeBuilder::AXTreeBuilder(int64_t maxDepth, int64_t parallelThreshold)
    : AXTreeBuilder(maxDepth, parallelThreshold,
        current_sources().elements->concurrent_reads() ? SiblingBuild::Parallel : SiblingBuild::InOrder)
{
}

AXTreeNode AXTreeBuilder::buildTree(const AXElementWrapper& from, int64_t depth) const
{
    const BatchedNodeAttributes a = from.getBatchedNodeAttributes();
    AXTreeNode node;
    node.role = a.role;
    node.title = a.title;
    node.value = a.value;
    node.description = a.description;
    node.identifier = a.identifier;
    node.label = a.label;
    node.help = a.help;
    node.roleDescription = a.roleDescription;
    node.subrole = a.subrole;
    node.enabled = a.enabled;
    node.focused = a.focused;
    node.selected = a.selected;
    // The frame is set only when both position and size are present; otherwise all four values
    // stay absent.
    if (a.position && a.size) {
        node.x = a.position->x;
        node.y = a.position->y;
        node.width = a.size->width;
        node.height = a.size->height;
    }
    node.pid = from.getPid();

    if (depth >= m_maxDepth)
        return node;
    auto children = from.getChildren();
    if (children.empty())
        return node;
    const auto count = static_cast<int64_t>(children.size());
    // With maxDepth 3, depth 0 may fan out, but depth 2 builds its children in order: they sit at
    // maxDepth and read no children of their own. Groups under the threshold also stay on this
    // thread.
    if (count < m_parallelThreshold || depth >= m_maxDepth - 1) {
        std::vector<AXTreeNode> built;
        built.reserve(children.size());
        for (const auto& child : children)
            built.push_back(buildTree(child, depth + 1));
        node.children = std::move(built);
    } else {
        node.children = buildChildrenConcurrently(children, depth + 1);
    }
    return node;
}

std::vector<AXTreeNode> AXTreeBuilder::buildChildrenConcurrently(
    const std::vector<AXElementWrapper>& children, int64_t depth) const
{
    // One slot per child keeps the children in their original order whatever order the threads
    // finish in; the mutex serialises the writes into the vector.
    std::vector<std::optional<AXTreeNode>> slots(children.size());
    std::mutex slots_mutex;
    auto build = [&](std::size_t i) {
        AXTreeNode node = buildTree(children[i], depth);
        std::lock_guard lock(slots_mutex);
        slots[i] = std::move(node);
    };
    if (m_siblings == SiblingBuild::Parallel) {
        concurrent_perform(children.size(), build);
    } else {
        for (std::size_t i = 0; i < children.size(); ++i)
            build(i);
    }
    std::vector<AXTreeNode> built;
    built.reserve(children.size());
    for (auto& slot : slots) {
        if (slot)
            built.push_back(std::move(*slot));
    }
    return built;
}

std::optional<std::string> AXTreeBuilder::buildTreeJSON(const AXElementWrapper& from) const
{
    return encode_node_json(buildTree(from, 0));
}

} // namespace havrel::ax
