/*
 * Opens a container through the page store and changes its pages and directory items in place,
 * writing every change back through that store. EditPage is the core step: it reads a page, hands
 * its header and data to a callback, writes it back and frees the buffer. ReadData and EditItem
 * are both built on EditPage. Directory pages are found by following each header's Link from the
 * first directory page. The destructor flushes the store so the edits reach the file.
 */
#include "support/ContainerSurgery.h"

#include <stdexcept>
#include <vector>

namespace qd::test {

ContainerSurgery::ContainerSurgery(const std::string& fileName, const std::string& password)
    : FPages(std::make_unique<TPageFileManager>(fileName, -1, 8, 4096, false, "", "", password, kOpenExclusive)) {}

ContainerSurgery::~ContainerSurgery() {
    // Flushing here is what pushes the written pages to the file once the object goes away.
    FPages->Flush();
}

void ContainerSurgery::EditPage(int32_t pageNo, const std::function<void(TPageHeader&, uint8_t* data)>& edit,
                                int32_t size) {
    TPageRecord page;
    FPages->InitPage(page);
    TPageRecord peek;
    // This first read passes size 0 and the as-is flag, so it only fetches the header, to learn
    // the page's encryption type before the real read.
    if (!FPages->ReadPage(peek, pageNo, true, {}, 0)) throw std::runtime_error("cannot read page header");
    // Pages stored plain (encryption 0) are read as they are.
    if (!FPages->ReadPage(page, pageNo, peek.Header.EncryptionType == 0, {}, size))
        throw std::runtime_error("cannot read page " + std::to_string(pageNo));
    // The callback may change the header as well, so the write below uses whatever encryption the
    // edited header now names.
    edit(page.Header, page.Data);
    if (!FPages->WritePage(page, pageNo, {}, size))
        throw std::runtime_error("cannot write page " + std::to_string(pageNo));
    FPages->FreePage(page);
}

std::vector<uint8_t> ContainerSurgery::ReadData(int32_t pageNo, int32_t size) {
    std::vector<uint8_t> out;
    // The copy is taken inside the edit callback, so the page is also written back unchanged; with
    // size -1 the whole PageDataSize is copied.
    EditPage(
        pageNo, [&](TPageHeader&, uint8_t* data) { out.assign(data, data + (size < 0 ? FPages->PageDataSize() : size)); },
        size);
    return out;
}

int32_t ContainerSurgery::DirBytes() const {
    // Rounds down to whole items: with 4000 data bytes and 64-byte items, 62 items fit and 3968
    // bytes are returned.
    return (FPages->PageDataSize() / int32_t(sizeof(FileRec))) * int32_t(sizeof(FileRec));
}

int32_t ContainerSurgery::DirPage(int32_t n) {
    int32_t pageNo = FPages->FirstDirPage();
    // Follows n Link fields; n = 0 returns the first directory page without reading anything.
    for (int32_t i = 0; i < n; ++i) {
        TPageRecord peek;
        if (!FPages->ReadPage(peek, pageNo, true, {}, 0)) throw std::runtime_error("cannot read page header");
        pageNo = peek.Header.Link;
    }
    return pageNo;
}

void ContainerSurgery::EditItem(int32_t itemNo, const std::function<void(FileRec&)>& edit) {
    const int32_t perPage = FPages->PageDataSize() / int32_t(sizeof(FileRec));
    EditPage(
        DirPage(itemNo / perPage),
        [&](TPageHeader&, uint8_t* data) {
            auto* items = reinterpret_cast<FileRec*>(data);
            edit(items[itemNo % perPage]);
        },
        DirBytes());
}

}  // namespace qd::test
