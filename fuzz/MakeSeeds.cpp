// Writes the seed inputs of the fuzz targets into tests/fuzz/<target>/:
// small containers made by the engine itself (1024-byte pages, with and
// without a password, a few folders and files, one needing two map pages),
// a key record with its password, and settings texts.
// Usage: qd_make_fuzz_seeds TESTS_FUZZ_FOLDER

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "container/CreateDisk.h"
#include "container/DriveSettings.h"
#include "engine/KeyRecord.h"
#include "engine/PageFileManager.h"
#include "engine/SingleFileSystem.h"

namespace fs = std::filesystem;

namespace {

void WriteFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // Parent folders are created first, so each target's folder under the output folder exists
    // before its first seed is written.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file, byte for byte, into one string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void Put(qd::TSingleFileSystem& fs, const std::string& path, size_t size, char fill) {
    const int32_t h = fs.FileOpen(path, qd::kModeCreate);
    const std::string data(size, fill);
    fs.FileWrite(h, data.data(), int32_t(data.size()));
    fs.FileClose(h);
}

std::string MakeContainer(const fs::path& scratch, const std::string& password, bool twoMapPages) {
    const std::string name = (scratch / "seed.dsk").string();
    // Every call reuses the same name, so the last container is removed and each seed starts from
    // a new file.
    fs::remove(name);
    {
        qd::TSingleFileSystem fs(name, qd::kModeCreate, false, password, "", "", 0, 1024, 8, -1);
        qd::WriteInitialConfig(fs, qd::BuildSettingsText("Seed", "E", true));
        fs.CreateDir("\\Data\\docs");
        Put(fs, "\\Data\\a.txt", 100, 'a');
        Put(fs, "\\Data\\docs\\b.bin", 3000, 'b');
        // 250 × 992 + 7 = 248,007 bytes, the case the inline comment calls more than one map page.
        if (twoMapPages) Put(fs, "\\Data\\docs\\big.bin", 250 * 992 + 7, 'c');  // more than one map page
        // The delete followed by another create leaves the seed with a removed item as well as
        // live ones.
        fs.DeleteFile("\\Data\\a.txt");
        Put(fs, "\\Data\\c.txt", 10, 'd');
    }
    // The bytes are taken after the facade's scope closes, then the file is removed so only the
    // returned string remains.
    std::string bytes = ReadFile(name);
    fs::remove(name);
    return bytes;
}

}  // namespace

// Exit code 2 on wrong usage, 0 when every seed is written.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s TESTS_FUZZ_FOLDER\n", argv[0]);
        return 2;
    }
    const fs::path out = argv[1];
    const fs::path scratch = fs::temp_directory_path() / "qd-fuzz-seeds";
    fs::create_directories(scratch);

    // Kept in variables because their leading bytes are also cut out below as volume_header seeds.
    const std::string plain = MakeContainer(scratch, "", false);
    const std::string sealed = MakeContainer(scratch, "pw", false);
    WriteFile(out / "container_open" / "plain.dsk", plain);
    WriteFile(out / "container_open" / "sealed.dsk", sealed);
    WriteFile(out / "container_open" / "two-map-pages.dsk", MakeContainer(scratch, "pw", true));
    // The first 4 × 1024 + 280 = 4,376 bytes of the plain container; the next seed puts 700 'x'
    // bytes before its first 2,048 + 280 = 2,328 bytes, 3,028 bytes in all.
    WriteFile(out / "volume_header" / "plain.dsk", plain.substr(0, 4 * 1024 + 280));
    WriteFile(out / "volume_header" / "foreign-prefix.dsk", std::string(700, 'x') + plain.substr(0, 2048 + 280));

    uint8_t record[qd::kKeyRecordSize];
    qd::BuildKeyRecord(record, "pw", "question?", "answer");
    // Each key_record seed is the record followed by a password to try: the right one ("pw") and a
    // wrong one ("nope").
    WriteFile(out / "key_record" / "pw.bin", std::string(reinterpret_cast<char*>(record), sizeof record) + "pw");
    WriteFile(out / "key_record" / "wrong.bin", std::string(reinterpret_cast<char*>(record), sizeof record) + "nope");

    WriteFile(out / "settings_parse" / "crlf.txt", qd::BuildSettingsText("Quorrel Disk", "E", true));
    WriteFile(out / "settings_parse" / "lf.txt", "Name\nF");
    // The explicit length 8 keeps the embedded NUL, the byte after it and the literal's closing
    // NUL; building from the pointer alone would stop after three bytes.
    WriteFile(out / "settings_parse" / "odd.txt", std::string("\r\r\n\0x\n\n", 8));
    // The scratch folder is removed once all seeds exist, leaving only the output folder.
    fs::remove_all(scratch);
    return 0;
}
