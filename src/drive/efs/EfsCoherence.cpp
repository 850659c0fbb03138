// Coherence between the spellings of one item: each spelling is a kernel
// inode of its own, so a change through one drops what the others cached
// (attributes at once, pages through the invalidator). Invariant: every node
// known to name the item (same folded path, or the same reported item
// number) is visited under FLock; invalidation requests are made after
// FLock is released.

#include <algorithm>

#include "drive/efs/EfsDrive.h"

namespace qd::efs {

// ------------------------------------------------------------------ coherence

void TDrive::InvalidateAttributes(const std::vector<uint64_t>& inos) {
    // Dropping attributes never waits for a request, so it is done here.
    for (uint64_t ino : inos) fuse_lowlevel_notify_inval_inode(FSession, fuse_ino_t(ino), -1, 0);
}

void TDrive::ForEachSpelling(fuse_ino_t ino, const TSpellingVisit& visit) {
    std::vector<uint64_t> others;
    std::vector<TPageInvalidator::TRange> ranges;
    {
        std::lock_guard<std::mutex> lock(FLock);
        TNode* node = FNodes.Find(ino);
        if (!node) return;
        std::vector<TNode*> aliases;
        FNodes.Aliases(node, aliases);
        for (TNode* other : aliases) {
            visit(*other, other == node, ranges);
            if (other != node) others.push_back(other->Ino);
        }
    }
    InvalidateAttributes(others);
    FInvalidator.Run(std::move(ranges));
}

void TDrive::AfterCachedWrite(fuse_ino_t ino) {
    ForEachSpelling(ino, [](TNode& other, bool self, std::vector<TPageInvalidator::TRange>&) {
        if (!self) other.CacheValid = false;
    });
}

void TDrive::AfterDirectWrite(fuse_ino_t ino, int64_t offset, int64_t length) {
    ForEachSpelling(ino, [&](TNode& other, bool, std::vector<TPageInvalidator::TRange>& ranges) {
        other.CacheValid = false;
        if (other.OpenCached) ranges.push_back({other.Ino, offset, length});
    });
}

void TDrive::AfterTruncate(fuse_ino_t ino, int64_t size) {
    // The kernel trims the pages of the node it truncated through itself.
    ForEachSpelling(ino, [&](TNode& other, bool self, std::vector<TPageInvalidator::TRange>& ranges) {
        if (self) return;
        other.CacheValid = false;
        if (other.OpenCached) ranges.push_back({other.Ino, size, 0});
    });
}

void TDrive::AfterAttributeChange(fuse_ino_t ino) {
    ForEachSpelling(ino, [](TNode&, bool, std::vector<TPageInvalidator::TRange>&) {});
}

void TDrive::AfterRemove(fuse_ino_t parent, const std::string& name, uint64_t item) {
    std::vector<uint64_t> gone;
    {
        std::lock_guard<std::mutex> lock(FLock);
        TNode* dir = FNodes.Find(parent);
        if (!dir) return;
        std::vector<TNode*> spellings, sameItem;
        FNodes.Spellings(dir, efs::FoldName(name), spellings);
        FNodes.NodesOfItem(item, sameItem);
        spellings.insert(spellings.end(), sameItem.begin(), sameItem.end());
        std::sort(spellings.begin(), spellings.end());
        spellings.erase(std::unique(spellings.begin(), spellings.end()), spellings.end());
        for (TNode* node : spellings) {
            node->CacheValid = false;
            gone.push_back(node->Ino);
            // Files open through it stay open on the item.
            FNodes.Retire(node, true, node->IsOpen());
        }
    }
    InvalidateAttributes(gone);
}

void TDrive::AfterRename(fuse_ino_t parent, const std::string& name, fuse_ino_t newParent,
                         const std::string& newName, const std::u16string& newWide, bool sameItem,
                         uint64_t sourceItem, uint64_t targetItem) {
    std::vector<uint64_t> gone;
    {
        std::lock_guard<std::mutex> lock(FLock);
        TNode* from = FNodes.Find(parent);
        TNode* to = FNodes.Find(newParent);
        if (!from || !to) return;
        TNode* moved = FNodes.Child(from, name);
        std::vector<TNode*> spellings, byItem;
        auto collect = [&](TNode* dir, const std::string& leaf, uint64_t item) {
            FNodes.Spellings(dir, efs::FoldName(leaf), spellings);
            FNodes.NodesOfItem(item, byItem);
            spellings.insert(spellings.end(), byItem.begin(), byItem.end());
            std::sort(spellings.begin(), spellings.end());
            spellings.erase(std::unique(spellings.begin(), spellings.end()), spellings.end());
        };
        // What stood at the target: another item, now replaced (its
        // spellings are stale), or the item itself under another case (the
        // kernel drops the target's entry; the node still names the item).
        collect(to, newName, sameItem ? 0 : targetItem);
        for (TNode* node : spellings) {
            if (node == moved) continue;
            if (!sameItem) {
                node->CacheValid = false;
                gone.push_back(node->Ino);
                // Files open through it stay open on the replaced item.
                FNodes.Retire(node, true, node->IsOpen());
            } else if (node->Parent == to && node->Name == newName) {
                FNodes.Retire(node, false);
            }
        }
        // The other spellings of the old path name nothing any more; they
        // keep the item's number, so files open through them stay coherent
        // with the moved node.
        if (!sameItem) {
            collect(from, name, sourceItem);
            for (TNode* node : spellings) {
                if (node == moved) continue;
                gone.push_back(node->Ino);
                FNodes.Retire(node, true, true);
            }
        }
        if (moved) FNodes.Move(moved, to, newName, newWide);
    }
    InvalidateAttributes(gone);
}

}  // namespace qd::efs
