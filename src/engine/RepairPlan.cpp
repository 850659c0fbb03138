/*
 * Produces the order and target paths in which a repair recreates items. Live items reachable from
 * the root are placed breadth first, each under its parent's new path. Every live item the walk
 * missed is then placed, with its subtree, under the recovery folder, which goes first in the
 * plan. A folder therefore precedes its contents, so the caller can create entries in plan order.
 * Unusable or repeated names are renamed by item number and logged.
 */
#include "engine/RepairPlan.h"

#include <deque>
#include <map>
#include <set>

#include "cipher/NameCompare.h"

namespace qd {
namespace {

constexpr const char* kCrLf = "\r\n";

// Two names count as the same whenever CompareNames returns zero, so duplicates follow the
// container's own name comparison.
struct TNameLess {
    bool operator()(const std::string& a, const std::string& b) const { return CompareNames(a, b) < 0; }
};

// Paths are joined with backslashes, so a name holding a separator, or one of the dot names, would
// put the item at a different path.
bool IsUsableName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('\\') == std::string::npos &&
           name.find('/') == std::string::npos;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

std::vector<TRepairPlacement> PlanRepair(const std::vector<FileRec>& items, const std::string& recoveryFolder,
                                         std::string& log) {
    const int32_t n = int32_t(items.size());
    auto live = [&](int32_t k) { return k >= 0 && k < n && !items[size_t(k)].Deleted; };
    auto isFolder = [&](int32_t k) { return live(k) && items[size_t(k)].IsDirectory; };

    // Children of each folder (and of the root, key -1), in slot order.
    std::map<int32_t, std::vector<int32_t>> children;
    for (int32_t k = 0; k < n; ++k) {
        if (!live(k)) continue;
        const int32_t parent = items[size_t(k)].ParentID;
        // An item whose parent is itself, or is not a live folder, gets no parent entry here: the
        // root walk never reaches it, so it ends up under the recovery folder.
        if (parent == kRootItem || (parent != k && isFolder(parent))) children[parent].push_back(k);
    }

    std::vector<TRepairPlacement> plan;
    std::vector<bool> placed(size_t(n), false);
    // Names already used in each target folder (by target path).
    std::map<std::string, std::set<std::string, TNameLess>, TNameLess> used;

    auto place = [&](int32_t k, const std::string& folder) {
        const FileRec& rec = items[size_t(k)];
        const std::string stored = rec.NameString();
        std::string name = IsUsableName(stored) ? stored : "Recovered item " + std::to_string(k);
        if (name != stored)
            log += "Item #" + std::to_string(k) + " had the unusable name " + Quoted(stored) + "; renamed to " +
                   Quoted(name) + "." + kCrLf;
        auto& names = used[folder];
        // For example, a second "a.txt" met as item 7 in the same folder becomes "a.txt (item 7)".
        if (names.count(name)) {
            const std::string taken = name;
            name = name + " (item " + std::to_string(k) + ")";
            log += "Item #" + std::to_string(k) + " " + Quoted(taken) + " shares its name with another item in " +
                   Quoted(folder.empty() ? "\\" : folder) + "; renamed to " + Quoted(name) + "." + kCrLf;
        }
        names.insert(name);
        placed[size_t(k)] = true;
        plan.push_back({k, folder + "\\" + name, rec.IsDirectory != 0});
        return plan.back().Path;
    };
    // Places k under folder and then everything below it, breadth first.
    auto placeTree = [&](int32_t k, const std::string& folder) {
        std::deque<std::pair<int32_t, std::string>> queue;
        queue.emplace_back(k, place(k, folder));
        while (!queue.empty()) {
            auto [item, path] = queue.front();
            queue.pop_front();
            auto it = children.find(item);
            // Only folders are expanded, and the placed check keeps any item from entering the
            // plan twice.
            if (it == children.end() || !items[size_t(item)].IsDirectory) continue;
            for (const int32_t child : it->second)
                if (!placed[size_t(child)]) queue.emplace_back(child, place(child, path));
        }
    };

    if (auto it = children.find(kRootItem); it != children.end())
        for (const int32_t k : it->second)
            if (!placed[size_t(k)]) placeTree(k, "");

    // What the walk from the root did not reach has no way back to it.
    bool recoveryMade = false;
    // This also catches folder cycles: if items 3 and 4 name each other as parent, 3 is placed
    // under the recovery folder and 4 below it.
    for (int32_t k = 0; k < n; ++k) {
        if (!live(k) || placed[size_t(k)]) continue;
        if (!recoveryMade) {
            plan.insert(plan.begin(), TRepairPlacement{-1, recoveryFolder, true});
            recoveryMade = true;
        }
        log += "Item #" + std::to_string(k) + " " + Quoted(items[size_t(k)].NameString()) +
               " has no way to the root (parent #" + std::to_string(items[size_t(k)].ParentID) + "); moved to " +
               Quoted(recoveryFolder) + "." + kCrLf;
        placeTree(k, recoveryFolder);
    }
    return plan;
}

}  // namespace qd
