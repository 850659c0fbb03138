#pragma once
// Crafts damaged containers that are valid page by page but wrong in
// structure: every page it changes is written back through the page store,
// so its checksum holds and it decrypts with the container key, exactly as a
// buggy or hostile build would leave it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/FileRec.h"
#include "engine/PageFileManager.h"

namespace qd::test {

class ContainerSurgery {
public:
    ContainerSurgery(const std::string& fileName, const std::string& password);
    ~ContainerSurgery();

    TPageFileManager& Pages() { return *FPages; }
    // Reads page pageNo (decrypted as its header says), lets edit change the
    // header and data, and writes it back with a fresh checksum and the
    // encryption the (possibly changed) header names. size: the bytes the
    // page's owner checks (directory pages: whole items; -1: the page data).
    void EditPage(int32_t pageNo, const std::function<void(TPageHeader&, uint8_t* data)>& edit,
                  int32_t size = -1);
    // The data of page pageNo as the page store reads it (decrypted).
    std::vector<uint8_t> ReadData(int32_t pageNo, int32_t size = -1);
    // The bytes of a directory page that hold items.
    int32_t DirBytes() const;
    // The directory item in slot itemNo, changed by edit.
    void EditItem(int32_t itemNo, const std::function<void(FileRec&)>& edit);
    // The n-th directory page (0 = the first).
    int32_t DirPage(int32_t n);
    // Writes the header with a fresh checksum.
    void SaveHeader() { FPages->SaveHeader(); }

private:
    std::unique_ptr<TPageFileManager> FPages;
};

}  // namespace qd::test
