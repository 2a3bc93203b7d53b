// oakhollow-zip <archive> <source date epoch> <folder> <entry>...: packs the files <folder>/<entry>
// into <archive>, in the order given, under the names given, every time the epoch's. Exit status 0
// when written, 1 when a file can't be read or the archive can't be written, 2 on bad usage.
// oakhollow-zip --version: the zlib it deflates with, whose version the archive's bytes depend on.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <zlib.h>

#include "zip_archive.h"

namespace {

bool readFile(const std::string &path, std::string &bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << "oakhollow-zip with zlib " << zlibVersion() << "\n";
        return 0;
    }
    if (argc < 5) {
        std::cerr << "usage: oakhollow-zip <archive> <source date epoch> <folder> <entry>...\n";
        return 2;
    }
    char *end = nullptr;
    errno = 0;
    const long long epoch = std::strtoll(argv[2], &end, 10);
    if (errno != 0 || *argv[2] == '\0' || *end != '\0') {
        std::cerr << "oakhollow-zip: the source date epoch \"" << argv[2] << "\" is not a number of seconds\n";
        return 2;
    }
    std::vector<ZipEntry> entries;
    for (int i = 4; i < argc; ++i) {
        const std::string path = std::string(argv[3]) + "/" + argv[i];
        ZipEntry entry{argv[i], {}};
        if (!readFile(path, entry.bytes)) {
            std::cerr << "oakhollow-zip: can't read " << path << ": " << std::strerror(errno) << "\n";
            return 1;
        }
        entries.push_back(std::move(entry));
    }
    const std::string archive = zipArchive(entries, epoch);
    if (archive.empty()) {
        std::cerr << "oakhollow-zip: the files are too large for " << argv[1] << "\n";
        return 1;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << archive;
    out.close();
    if (!out) {
        std::cerr << "oakhollow-zip: can't write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
