#pragma once
// Page-cache invalidation on a helper thread. Dropping an inode's cached
// pages may have to wait for a request on those pages that a worker is still
// answering, so it never runs on a worker: a worker hands the ranges over and
// waits at most kPageInvalidationLimit. Entry invalidations are posted
// without waiting, as the kernel may hold the folder's lock until the request
// being answered has finished. After Stop nothing is queued any more.

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qd::efs {

constexpr auto kPageInvalidationLimit = std::chrono::seconds(1);

// Drops cached pages of page-cache nodes on a thread of its own. The kernel
// may have to wait for a request on those pages to be answered before it
// can drop them; a worker asking for this waits at most a second, so even
// with every worker waiting here the drive goes on.
class TPageInvalidator {
public:
    struct TRange {
        uint64_t Ino;
        int64_t Offset;
        int64_t Length;  // 0: to the end
    };

    void Start(fuse_session* session) {
        FSession = session;
        FThread = std::thread([this] { Loop(); });
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(FLock);
            FStopping = true;
        }
        FWork.notify_all();
        FDone.notify_all();
        if (FThread.joinable()) FThread.join();
    }

    // Drops the kernel's cached entry name in the folder node parent, on
    // the helper thread, without waiting: the kernel may hold the folder's
    // lock until the request being answered has finished.
    void PostEntry(uint64_t parent, std::string name) {
        auto batch = std::make_shared<TBatch>();
        batch->Entries.emplace_back(parent, std::move(name));
        std::lock_guard<std::mutex> lock(FLock);
        if (FStopping || !FThread.joinable()) return;
        FQueue.push_back(batch);
        FWork.notify_one();
    }

    void Run(std::vector<TRange> ranges) {
        if (ranges.empty()) return;
        auto batch = std::make_shared<TBatch>();
        batch->Ranges = std::move(ranges);
        std::unique_lock<std::mutex> lock(FLock);
        if (FStopping || !FThread.joinable()) return;
        FQueue.push_back(batch);
        FWork.notify_one();
        FDone.wait_for(lock, kPageInvalidationLimit, [&] { return batch->Done || FStopping; });
    }

private:
    struct TBatch {
        std::vector<TRange> Ranges;
        std::vector<std::pair<uint64_t, std::string>> Entries;
        bool Done = false;
    };

    void Loop() {
        std::unique_lock<std::mutex> lock(FLock);
        for (;;) {
            FWork.wait(lock, [&] { return FStopping || !FQueue.empty(); });
            if (FStopping) break;
            std::shared_ptr<TBatch> batch = FQueue.front();
            FQueue.pop_front();
            lock.unlock();
            for (const TRange& r : batch->Ranges)
                fuse_lowlevel_notify_inval_inode(FSession, fuse_ino_t(r.Ino), off_t(r.Offset), off_t(r.Length));
            for (const auto& [parent, name] : batch->Entries)
                fuse_lowlevel_notify_inval_entry(FSession, fuse_ino_t(parent), name.data(), name.size());
            lock.lock();
            batch->Done = true;
            FDone.notify_all();
        }
        FQueue.clear();
    }

    fuse_session* FSession = nullptr;
    std::thread FThread;
    std::mutex FLock;
    std::condition_variable FWork;
    std::condition_variable FDone;
    std::deque<std::shared_ptr<TBatch>> FQueue;
    bool FStopping = false;
};

}  // namespace qd::efs
