/*
 * The inMemory flag alone chooses a memory or a disk part. Default is a function-local static,
 * built on first use and shared by every caller.
 */
#include "engine/StorageEnv.h"

namespace qd {

std::unique_ptr<TSFSAbstractFile> TStorageEnv::NewPart(const std::string& name, bool exclusive, bool readOnly,
                                                       bool inMemory) {
    if (inMemory) return std::make_unique<TSFSMemoryFile>(name, exclusive, readOnly);
    return std::make_unique<TSFSDiskFile>(name, exclusive, readOnly);
}

TStorageEnv& TStorageEnv::Default() {
    static TStorageEnv env;
    return env;
}

}  // namespace qd
