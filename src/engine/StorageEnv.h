#pragma once
// The storage a container lives on. Every part stream of a container is made
// by the environment handed to it: the facade passes its environment to the
// page store, the page store to the container stream, and the stream asks it
// for each part file, so a test (or another kind of storage) can put its own
// streams under a whole engine without any process-wide hook. The default
// environment makes plain disk files, or memory buffers for in-memory
// containers; it is stateless and lives for the whole process.

#include <memory>
#include <string>

#include "engine/SFSFile.h"

namespace qd {

class TStorageEnv {
public:
    virtual ~TStorageEnv() = default;
    // A part stream, not yet opened.
    virtual std::unique_ptr<TSFSAbstractFile> NewPart(const std::string& name, bool exclusive, bool readOnly,
                                                      bool inMemory);
    static TStorageEnv& Default();
};

}  // namespace qd
