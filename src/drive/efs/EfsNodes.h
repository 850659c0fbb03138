#pragma once
// The drive's table of the items the kernel holds, one node per kernel inode.
//
// A node stands for one spelling of one path: "\Docs\a.txt" and
// "\docs\A.TXT" are two nodes (two kernel node ids) of one container item.
// Giving each spelling its own node id is what lets a rename to another case
// of the same name reach the drive at all (the kernel skips a rename whose
// source and target are one inode). What programs see as the inode number
// (st_ino, d_ino) is the item's own number (FileIndex), the same for every
// spelling and stable while the item exists. The spellings of one item are
// found again through an index on (parent node, folded name) and through
// that item number, and the drive keeps their cached attributes and pages
// coherent through that (EfsFuse.cpp).
//
// A node whose name was removed or renamed away through another spelling is
// retired: its path is stale (requests by path answer ESTALE), but it keeps
// its item number while files opened through it are open, and those requests
// go to the open file itself, never to a path.
//
// A node knows its parent and its own name only, so renaming a folder moves
// its whole subtree with one change. Nodes live while the kernel holds a
// lookup reference, a child or an open handle on them.
//
// The table does no locking of its own: the drive holds one mutex around
// every use.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace qd::efs {

constexpr uint64_t kRootIno = 1;

struct TNode {
    uint64_t Ino = 0;
    TNode* Parent = nullptr;    // null for the root
    std::string Name;           // this spelling, UTF-8
    std::string Folded;         // FoldName(Name)
    std::u16string WideName;    // this spelling, UTF-16
    uint64_t Item = 0;          // the item's FileIndex as last reported; 0: not known
    bool IsDir = false;
    bool Indexed = false;       // reachable through (parent, folded name)
    bool Deleted = false;       // the item it named is gone: requests on it are stale
    bool CacheValid = true;     // the kernel's cached pages of this node match the item
    uint64_t Lookups = 0;       // the kernel's lookup count
    uint32_t Children = 0;      // nodes whose parent this is
    uint32_t OpenCached = 0;    // open file handles using the page cache
    uint32_t OpenDirect = 0;    // open file handles bypassing it
    uint32_t OpenDirs = 0;      // open directory handles
    std::vector<uint64_t> Handles;  // the library's open file handles on this node

    bool IsOpen() const { return OpenCached + OpenDirect + OpenDirs != 0; }
};

class TNodeTable {
public:
    TNodeTable();
    TNodeTable(const TNodeTable&) = delete;
    TNodeTable& operator=(const TNodeTable&) = delete;

    TNode* Root() { return FRoot; }
    TNode* Find(uint64_t ino) const;
    size_t Size() const { return FNodes.size(); }

    // The indexed node for exactly this spelling under parent, or null.
    TNode* Child(TNode* parent, const std::string& name) const;
    // The node for this spelling under parent, created when missing. A node
    // of the other kind (file against folder) is stale: it is retired as
    // deleted and a new node takes its place.
    TNode* Bind(TNode* parent, const std::string& name, const std::u16string& wide, bool isDir);
    // Takes the node out of the index (it keeps its name and parent, so
    // requests on open handles still find their item); deleted marks its
    // path as gone, and unless keepItem forgets the item number too. Frees
    // the node when nothing holds it.
    void Retire(TNode* node, bool deleted, bool keepItem = false);
    // Gives the node a new parent and name (a rename).
    void Move(TNode* node, TNode* newParent, const std::string& name, const std::u16string& wide);
    // Drops count kernel references.
    void Forget(TNode* node, uint64_t count);
    // Frees the node (and parents left unused) when nothing holds it.
    void Release(TNode* node);

    // "\dir\file" (the root is "\"). False when the node or a parent is
    // deleted, unless includeDeleted.
    bool PathOf(const TNode* node, std::u16string& path, bool includeDeleted = false) const;
    // Every indexed node whose path spells the same item as
    // (parent path + "\" + folded) does, parent chains compared folded.
    void Spellings(const TNode* parent, const std::string& folded, std::vector<TNode*>& out) const;
    // The same for the node's own path; the node itself is included when
    // indexed.
    void Spellings(const TNode* node, std::vector<TNode*>& out) const;

    // Records the item number the callbacks reported for the node (0: none).
    void SetItem(TNode* node, uint64_t item);
    // Live nodes that reported this item number.
    void NodesOfItem(uint64_t item, std::vector<TNode*>& out) const;
    // Every node known to name the node's item: its spellings, the nodes
    // that reported the same item number, and the node itself.
    void Aliases(const TNode* node, std::vector<TNode*>& out) const;

    // A number no node has or will have (for entries listed without a node).
    uint64_t SpareIno() { return FNextIno++; }

private:
    struct TKey {
        uint64_t Parent;
        std::string Folded;
        bool operator==(const TKey& other) const { return Parent == other.Parent && Folded == other.Folded; }
    };
    struct TKeyHash {
        size_t operator()(const TKey& key) const {
            return std::hash<std::string>()(key.Folded) ^ (std::hash<uint64_t>()(key.Parent) * 0x9E3779B97F4A7C15ULL);
        }
    };

    void Unindex(TNode* node);
    void Index(TNode* node);
    void DropItem(TNode* node);
    bool Unused(const TNode* node) const;

    std::unordered_map<uint64_t, std::unique_ptr<TNode>> FNodes;
    std::unordered_map<TKey, std::vector<TNode*>, TKeyHash> FIndex;
    std::unordered_map<uint64_t, std::vector<TNode*>> FByItem;
    TNode* FRoot = nullptr;
    uint64_t FNextIno = kRootIno + 1;
};

}  // namespace qd::efs
