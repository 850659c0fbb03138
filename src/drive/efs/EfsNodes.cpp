/*
 * Holds every node in an owning map keyed by kernel inode, plus two non-owning indexes: buckets
 * keyed by (parent inode, folded name) that gather all spellings folding alike, and buckets keyed
 * by item number. Bind creates and indexes nodes, Retire and Move take them out of or back into
 * the name index, and Release frees a node once no lookup, child or open handle holds it. Each
 * node raises its parent's Children count while it lives, which keeps parent chains alive under
 * their children.
 */
#include "drive/efs/EfsNodes.h"

#include <algorithm>

#include "drive/efs/EfsSupport.h"

namespace qd::efs {

// The root is never freed: Retire, Move, SetItem and Unused all leave it out.
TNodeTable::TNodeTable() {
    auto root = std::make_unique<TNode>();
    root->Ino = kRootIno;
    root->IsDir = true;
    FRoot = root.get();
    FNodes.emplace(kRootIno, std::move(root));
}

TNode* TNodeTable::Find(uint64_t ino) const {
    auto it = FNodes.find(ino);
    return it == FNodes.end() ? nullptr : it->second.get();
}

TNode* TNodeTable::Child(TNode* parent, const std::string& name) const {
    // A bucket may hold several spellings that fold alike, so the exact name is compared inside
    // it.
    auto it = FIndex.find(TKey{parent->Ino, FoldName(name)});
    if (it == FIndex.end()) return nullptr;
    for (TNode* node : it->second)
        if (node->Name == name) return node;
    return nullptr;
}

TNode* TNodeTable::Bind(TNode* parent, const std::string& name, const std::u16string& wide, bool isDir) {
    std::string folded = FoldName(name);
    auto it = FIndex.find(TKey{parent->Ino, folded});
    if (it != FIndex.end()) {
        for (TNode* node : it->second) {
            if (node->Name != name) continue;
            if (node->IsDir == isDir) return node;
            // A node of the other kind is retired as deleted, which also drops its item number;
            // the loop stops at the first exact match and a fresh node is made below.
            Retire(node, true);
            break;
        }
    }
    auto fresh = std::make_unique<TNode>();
    TNode* node = fresh.get();
    // The counter only grows and SpareIno draws from it too, so an inode number is never handed
    // out twice.
    node->Ino = FNextIno++;
    node->Parent = parent;
    node->Name = name;
    node->Folded = std::move(folded);
    node->WideName = wide;
    node->IsDir = isDir;
    // Counted before any use so the parent cannot be released while this child lives.
    ++parent->Children;
    FNodes.emplace(node->Ino, std::move(fresh));
    Index(node);
    return node;
}

void TNodeTable::Index(TNode* node) {
    FIndex[TKey{node->Parent->Ino, node->Folded}].push_back(node);
    node->Indexed = true;
}

void TNodeTable::Unindex(TNode* node) {
    if (!node->Indexed) return;
    auto it = FIndex.find(TKey{node->Parent->Ino, node->Folded});
    if (it != FIndex.end()) {
        auto& bucket = it->second;
        bucket.erase(std::remove(bucket.begin(), bucket.end(), node), bucket.end());
        if (bucket.empty()) FIndex.erase(it);
    }
    node->Indexed = false;
}

void TNodeTable::Retire(TNode* node, bool deleted, bool keepItem) {
    if (node == FRoot) return;
    Unindex(node);
    if (deleted) {
        node->Deleted = true;
        if (!keepItem) DropItem(node);
    }
    Release(node);
}

void TNodeTable::DropItem(TNode* node) {
    if (!node->Item) return;
    auto it = FByItem.find(node->Item);
    if (it != FByItem.end()) {
        auto& bucket = it->second;
        bucket.erase(std::remove(bucket.begin(), bucket.end(), node), bucket.end());
        if (bucket.empty()) FByItem.erase(it);
    }
    node->Item = 0;
}

void TNodeTable::SetItem(TNode* node, uint64_t item) {
    // Returns early when the item number is unchanged; for a deleted node the old number is
    // dropped and none is recorded.
    if (node->Item == item || node == FRoot) return;
    DropItem(node);
    if (!item || node->Deleted) return;
    node->Item = item;
    FByItem[item].push_back(node);
}

void TNodeTable::NodesOfItem(uint64_t item, std::vector<TNode*>& out) const {
    out.clear();
    if (!item) return;
    auto it = FByItem.find(item);
    if (it != FByItem.end()) out = it->second;
}

void TNodeTable::Aliases(const TNode* node, std::vector<TNode*>& out) const {
    Spellings(node, out);
    if (node->Item) {
        auto it = FByItem.find(node->Item);
        if (it != FByItem.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    }
    // The node is added even when unindexed; sorting and unique then remove nodes found both as
    // spellings and by item number.
    out.push_back(const_cast<TNode*>(node));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

void TNodeTable::Move(TNode* node, TNode* newParent, const std::string& name, const std::u16string& wide) {
    if (node == FRoot) return;
    Unindex(node);
    TNode* oldParent = node->Parent;
    if (oldParent != newParent) {
        ++newParent->Children;
        --oldParent->Children;
        node->Parent = newParent;
    }
    node->Name = name;
    node->Folded = FoldName(name);
    node->WideName = wide;
    // A deleted node gets its new name but stays out of the index.
    if (!node->Deleted) Index(node);
    // Runs after the counts change, since the old parent may have lost its last child.
    if (oldParent != newParent) Release(oldParent);
}

void TNodeTable::Forget(TNode* node, uint64_t count) {
    // Clamped so a count larger than Lookups leaves zero rather than wrapping.
    node->Lookups -= std::min(node->Lookups, count);
    Release(node);
}

bool TNodeTable::Unused(const TNode* node) const {
    return node != FRoot && node->Lookups == 0 && node->Children == 0 && !node->IsOpen();
}

void TNodeTable::Release(TNode* node) {
    // Freeing a node lowers its parent's Children, which may leave the parent unused, so the loop
    // climbs; it ends at the root because Unused is false there.
    while (node && Unused(node)) {
        Unindex(node);
        DropItem(node);
        // Read before the erase destroys the node.
        TNode* parent = node->Parent;
        --parent->Children;
        FNodes.erase(node->Ino);
        node = parent;
    }
}

bool TNodeTable::PathOf(const TNode* node, std::u16string& path, bool includeDeleted) const {
    std::vector<const TNode*> chain;
    // Built leaf first and appended in reverse: node b under a gives chain [b, a] and path "\a\b".
    for (const TNode* n = node; n && n != FRoot; n = n->Parent) {
        if (n->Deleted && !includeDeleted) return false;
        chain.push_back(n);
    }
    path.clear();
    if (chain.empty()) {
        path.assign(1, u'\\');
        return true;
    }
    size_t length = 0;
    for (const TNode* n : chain) length += n->WideName.size() + 1;
    path.reserve(length + 256);  // room for a child name appended by the caller
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        path += u'\\';
        path += (*it)->WideName;
    }
    return true;
}

void TNodeTable::Spellings(const TNode* parent, const std::string& folded, std::vector<TNode*>& out) const {
    out.clear();
    // The folded names from the root down to the parent, then the name.
    std::vector<const std::string*> names;
    for (const TNode* n = parent; n && n != FRoot; n = n->Parent) names.push_back(&n->Folded);
    std::reverse(names.begin(), names.end());
    names.push_back(&folded);

    // Walks down one folded name per level, widening to every node in each matching bucket: with
    // "Docs" and "docs" under the root, the next level searches "a.txt" under both.
    std::vector<TNode*> level{FRoot};
    std::vector<TNode*> next;
    for (const std::string* name : names) {
        next.clear();
        for (TNode* p : level) {
            auto it = FIndex.find(TKey{p->Ino, *name});
            if (it != FIndex.end()) next.insert(next.end(), it->second.begin(), it->second.end());
        }
        level.swap(next);
        // No match at some level leaves out empty.
        if (level.empty()) return;
    }
    out = std::move(level);
}

void TNodeTable::Spellings(const TNode* node, std::vector<TNode*>& out) const {
    if (node == FRoot) {
        out.assign(1, FRoot);
        return;
    }
    Spellings(node->Parent, node->Folded, out);
}

}  // namespace qd::efs
