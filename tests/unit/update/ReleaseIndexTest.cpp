/*
 * Tests the release index, a list of archive entries with sizes, offsets, compression method,
 * SHA-256 digests and chunks. It covers the binary file format through writeReleaseIndex,
 * readReleaseIndex and their file variants, and buildReleaseIndex, which reads such an index out
 * of a ZIP archive. The helpers varint, record, entryFields, headerFields and indexFile assemble
 * index files byte by byte so that damaged and hostile files can be fed to the reader. The fixture
 * writes source files, builds archives from them with the packer, Python's zipfile and the zip
 * program, and checks each resulting index against the archive's raw bytes.
 */
#include "update/ReleaseIndex.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <map>
#include <string>

#include "pack/Pack.h"
#include "support/TestEnv.h"
#include "support/TestUtil.h"

using namespace veltrano;
using veltrano::test::VeltranoTest;

namespace {

Sha256Digest digestOf(const std::string& bytes) {
    Sha256Digest d;
    EXPECT_TRUE(sha256Of(bytes, &d));
    return d;
}

// The entry's data begins 30 bytes plus the name after its header, as if it had no extra field. A
// stored entry (method 0) keeps its size as compressed size; otherwise a made-up third plus 2 is
// used. The single chunk spans the whole entry.
ReleaseEntry entry(const std::string& name, const std::string& content, uint64_t at, uint16_t method = 8) {
    ReleaseEntry e;
    e.name = name;
    e.size = content.size();
    e.mode = 0644;
    e.method = method;
    e.localHeaderOffset = at;
    e.dataOffset = at + 30 + name.size();
    e.compressedSize = method == 0 ? content.size() : content.size() / 3 + 2;
    e.sha256 = digestOf(content);
    e.chunks.push_back({0, e.size, e.dataOffset, e.compressedSize, e.sha256});
    return e;
}

// Content cut into chunks of `piece` bytes, compressed sizes split alike.
ReleaseEntry chunked(ReleaseEntry e, const std::string& content, uint64_t piece) {
    // Chunks take n/3 compressed bytes each, and the last takes the remainder so the sum is
    // compressedSize. For 300000 bytes in pieces of 65536 with 100002 compressed, four chunks take
    // 21845 each and the fifth takes 12622.
    e.chunks.clear();
    uint64_t compressedAt = 0;
    for (uint64_t at = 0; at < content.size(); at += piece) {
        const uint64_t n = std::min<uint64_t>(piece, content.size() - at);
        const uint64_t cn = at + n == content.size() ? e.compressedSize - compressedAt : n / 3;
        e.chunks.push_back({at, n, e.dataOffset + compressedAt, cn, digestOf(content.substr(at, n))});
        compressedAt += cn;
    }
    return e;
}

// Index files put together by hand, for what a writer never produces.
void varint(std::string* out, uint64_t v) {
    // Seven bits at a time, low bits first, with the high bit marking that more follow: 300
    // becomes 0xac 0x02.
    while (v >= 0x80) {
        out->push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out->push_back(static_cast<char>(v));
}

// A record is its length as a varint followed by its fields, so a reader can skip fields it does
// not know.
std::string record(const std::string& fields) {
    std::string out;
    varint(&out, fields.size());
    return out + fields;
}

// An entry record: name, size, mode, method, header offset, header length, compressed size, digest,
// then the chunk part (count and chunks) and anything a later version adds.
std::string entryFields(const std::string& name, uint64_t size, uint64_t offset, uint64_t compressed,
                        const std::string& chunkPart = std::string(1, '\0')) {
    std::string f;
    varint(&f, name.size());
    f += name;
    // The header length is 30 plus the name, so data starts there; the default chunk part is a
    // single zero, a chunk count of 0.
    for (uint64_t v : {size, uint64_t{0644}, uint64_t{8}, offset, uint64_t{30} + name.size(), compressed})
        varint(&f, v);
    return f + std::string(32, 'h') + chunkPart;
}

std::string headerFields(uint64_t archiveSize, uint64_t count) {
    std::string f;
    varint(&f, archiveSize);
    varint(&f, count);
    return f;
}

// The file starts with 8 magic bytes, then major and minor as 16-bit little-endian numbers, then
// the declared uncompressed body size in 4 bytes, then the zlib stream and any trailing bytes. A
// negative declared value means the body's real size.
std::string indexFile(const std::string& body, uint16_t major = 1, uint16_t minor = 0, int64_t declared = -1,
                      const std::string& trailing = "") {
    std::string out = "VELTRIDX";
    const uint64_t size = declared < 0 ? body.size() : static_cast<uint64_t>(declared);
    for (uint64_t v : {uint64_t{major}, uint64_t{minor}})
        for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    // Only 4 bytes are written, so 0xffffffff is the largest size that can be declared.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(size >> (8 * i)));
    uLongf n = compressBound(static_cast<uLong>(body.size()));
    std::string z(n, '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(body.data()),
              static_cast<uLong>(body.size()), 9);
    z.resize(n);
    return out + z + trailing;
}

}  // namespace

TEST(ReleaseIndex, RoundTrips) {
    const std::string big(300000, 'b');
    ReleaseIndex empty;
    ReleaseIndex plain;
    plain.archiveSize = 1 << 20;
    // Stored and deflated entries, an empty directory entry, and a name with UTF-8 bytes and a
    // space.
    plain.entries = {entry("version", "1.0.8", 0, 0), entry("data/", "", 100, 0),
                     entry("data/\xc3\xbc"
                           "n\xc3\xaf"
                           "code name.bin",
                           big, 200)};
    ReleaseIndex withChunks = plain;
    withChunks.entries[2] = chunked(withChunks.entries[2], big, 65536);
    ReleaseIndex zip64;
    // Archive size, offset and sizes all above 32 bits, which need zip64 fields in a ZIP archive.
    zip64.archiveSize = 9ull << 32;
    zip64.entries = {entry("huge.pak", big, 5ull << 32)};
    zip64.entries[0].size = 6ull << 32;
    zip64.entries[0].compressedSize = 3ull << 32;
    zip64.entries[0].chunks = {
        {0, 6ull << 32, zip64.entries[0].dataOffset, 3ull << 32, zip64.entries[0].sha256}};
    for (const ReleaseIndex* index : {&empty, &plain, &withChunks, &zip64}) {
        SCOPED_TRACE(index->entries.size());
        ReleaseIndex back;
        std::string problem;
        ASSERT_TRUE(readReleaseIndex(writeReleaseIndex(*index), &back, &problem)) << problem;
        // Needs a full comparison of every entry field and chunk.
        EXPECT_EQ(back, *index);
    }
    // One chunk spanning its entry costs nothing beyond the entry itself.
    EXPECT_EQ(writeReleaseIndex(plain).size(), [&] {
        ReleaseIndex noChunks = plain;
        for (ReleaseEntry& e : noChunks.entries) e.chunks.clear();
        return writeReleaseIndex(noChunks).size();
    }());
}

TEST(ReleaseIndex, RefusesHostileAndDamagedFiles) {
    const std::string head = record(headerFields(1000, 1));
    const std::string good = head + record(entryFields("a", 10, 0, 12));
    // Two chunks of 4 and 5 bytes with 6 compressed bytes each: they cover an entry of 9, fall
    // short of 10 and run past 8.
    std::string chunks2;
    varint(&chunks2, 2);
    for (uint64_t v : {4, 5}) {
        varint(&chunks2, v);
        varint(&chunks2, 6);
        chunks2 += std::string(32, 'c');
    }
    std::string manyChunks;
    // A count of 2^40 with no chunks after it, which must be refused from the count alone.
    varint(&manyChunks, 1ull << 40);
    // Eleven continuation bytes: longer than any 64-bit varint, and never terminated.
    std::string overlong(11, '\xff');
    struct Row {
        const char* what;
        std::string file;
        const char* reason;  // how the reason starts; "" when the file is accepted
    } rows[] = {
        {"good", indexFile(good), ""},
        {"two chunks", indexFile(head + record(entryFields("a", 9, 0, 12, chunks2))), ""},
        {"a later minor version's additions",
         indexFile(
             record(headerFields(1000, 1) + "new") + record(entryFields("a", 10, 0, 12) + "more") + "tail", 1,
             9),
         ""},
        {"empty", "", "not a release index"},
        {"another magic", "VELTRIDY" + indexFile(good).substr(8), "not a release index"},
        {"a later major version", indexFile(good, 2), "index format version 2 is not supported"},
        {"body longer than declared", indexFile(good, 1, 0, static_cast<int64_t>(good.size()) - 1),
         "the body's size differs"},
        {"body shorter than declared", indexFile(good, 1, 0, static_cast<int64_t>(good.size()) + 1),
         "the body's size differs"},
        {"declared body too large", indexFile(good, 1, 0, 0xffffffff), "the index body is too large"},
        {"bytes after the body", indexFile(good, 1, 0, -1, "x"), "bytes follow the compressed body"},
        {"body not compressed", indexFile(good).substr(0, 16) + good, "the compressed body is damaged"},
        {"too many entries", indexFile(record(headerFields(1000, 1ull << 40))),
         "the index lists more entries"},
        {"fewer entries than counted",
         indexFile(record(headerFields(1000, 2)) + record(entryFields("a", 10, 0, 12)) + "\xff\x7f" +
                   std::string(80, '\0')),
         "the index ends inside its entries"},
        {"overlong number", indexFile(record(overlong) + good), "the index header record is damaged"},
        {"record longer than the body", indexFile(head + "\x7f" + entryFields("a", 10, 0, 12)),
         "the index ends inside"},
        {"empty name", indexFile(head + record(entryFields("", 10, 0, 12))), "an entry name is empty"},
        {"entry past the archive's end", indexFile(head + record(entryFields("a", 10, 960, 12))),
         "entry a lies outside the archive"},
        {"offset that wraps", indexFile(head + record(entryFields("a", 10, UINT64_MAX - 5, 12))),
         "entry a lies outside the archive"},
        {"too many chunks", indexFile(head + record(entryFields("a", 10, 0, 12, manyChunks))),
         "entry a lists more chunks"},
        {"chunks short of the entry", indexFile(head + record(entryFields("a", 10, 0, 12, chunks2))),
         "the chunks of entry a do not cover it"},
        {"chunks past the entry", indexFile(head + record(entryFields("a", 8, 0, 12, chunks2))),
         "the chunks of entry a run past it"},
        {"entry record cut short",
         indexFile(head + record(entryFields("a", 10, 0, 12).substr(0, 30)) + std::string(50, '\0')),
         "an entry record is cut short"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ReleaseIndex index;
        std::string problem;
        const bool ok = readReleaseIndex(row.file, &index, &problem);
        if (*row.reason == '\0') {
            EXPECT_TRUE(ok) << problem;
            ASSERT_EQ(index.entries.size(), 1u);
            EXPECT_EQ(index.entries[0].name, "a");
        } else {
            EXPECT_FALSE(ok);
            // The reason must start with the expected text (a prefix match at position 0).
            EXPECT_EQ(problem.rfind(row.reason, 0), 0u) << problem;
        }
    }
    // Every cut of a real index is refused.
    const std::string file = indexFile(good);
    // Each proper prefix, the empty one included, cuts into the magic, the header or the zlib
    // stream, and must be refused.
    for (size_t n = 0; n < file.size(); ++n) {
        ReleaseIndex index;
        std::string problem;
        EXPECT_FALSE(readReleaseIndex(file.substr(0, n), &index, &problem)) << n;
    }
}

TEST(ReleaseIndex, TheFuzzSeedsAreValidIndexes) {
    // They seed the fuzzer with accepted files, multi-chunk entries among them.
    size_t chunked = 0;
    for (const char* name : {"packed.index", "python.index", "chunks.index"}) {
        SCOPED_TRACE(name);
        ReleaseIndex index;
        std::string problem;
        EXPECT_TRUE(readReleaseIndexFile(
            std::string(VELTRANO_SOURCE_DIR) + "/fuzz/corpus/release_index/" + name, &index, &problem))
            << problem;
        for (const ReleaseEntry& e : index.entries) chunked += e.chunks.size() > 1;
    }
    // Exactly one entry across all three seeds has more than one chunk.
    EXPECT_EQ(chunked, 1u);
}

class ReleaseIndexOfZip : public VeltranoTest {
protected:
    // name -> content of every file entry
    std::map<std::string, std::string> contents = {
        {"version", "3.1.4"},
        {"bin/run.sh", "#!/bin/sh\necho hi\n"},
        {"data/levels.dat", std::string(200000, 'L') + "end"},
        {"data/empty.txt", ""},
    };

    // Checks the index against the archive's bytes: every digest, and where each entry lies.
    void expectDescribes(const std::string& zip, const ReleaseIndex& index, size_t files) {
        const std::string bytes = env.readFile(zip);
        EXPECT_EQ(index.archiveSize, bytes.size());
        size_t seen = 0;
        for (const ReleaseEntry& e : index.entries) {
            SCOPED_TRACE(e.name);
            // The local header's signature must sit at the recorded offset.
            EXPECT_EQ(bytes.compare(e.localHeaderOffset, 4, "PK\x03\x04"), 0);
            // Data starts after the 30-byte fixed header, the name and the extra field, whose
            // length is read little-endian from header bytes 28 and 29.
            EXPECT_EQ(e.dataOffset, e.localHeaderOffset + 30 + e.name.size() +
                                        (static_cast<uint8_t>(bytes[e.localHeaderOffset + 28]) |
                                         static_cast<uint8_t>(bytes[e.localHeaderOffset + 29]) << 8));
            ASSERT_EQ(e.chunks.size(), 1u);
            EXPECT_EQ(e.chunks[0], (ReleaseChunk{0, e.size, e.dataOffset, e.compressedSize, e.sha256}));
            // Directory entries, such as zip -r writes, must be empty and are not counted among
            // the files.
            if (e.name.back() == '/') {
                EXPECT_EQ(e.size, 0u);
                continue;
            }
            auto it = contents.find(e.name);
            ASSERT_NE(it, contents.end());
            ++seen;
            EXPECT_EQ(e.size, it->second.size());
            EXPECT_EQ(sha256Hex(e.sha256), sha256HexOf(it->second));
            // Only stored content can be compared byte for byte with the source.
            if (e.method == 0) {
                EXPECT_EQ(bytes.substr(e.dataOffset, e.compressedSize), it->second);
            }
        }
        EXPECT_EQ(seen, files);
    }

    void writeSources() {
        for (const auto& [name, content] : contents) ASSERT_TRUE(env.writeFile("src/" + name, content));
    }
};

TEST_F(ReleaseIndexOfZip, ArchivesOfThePacker) {
    writeSources();
    // Level 0 stores data/levels.dat (method 0), while level 6 deflates it (method 8).
    for (int level : {0, 6}) {
        SCOPED_TRACE(level);
        PackOptions options;
        options.gameDir = env.path("src");
        options.version = "3.1.4";
        options.archivePath = env.path("game.zip");
        options.level = level;
        std::string problem;
        ASSERT_TRUE(packGame(options, nullptr, &problem)) << problem;
        ReleaseIndex index;
        ASSERT_TRUE(buildReleaseIndex(env.path("game.zip"), &index, &problem)) << problem;
        expectDescribes("game.zip", index, contents.size());
        for (const ReleaseEntry& e : index.entries)
            if (e.name == "data/levels.dat") {
                EXPECT_EQ(e.method, level == 0 ? 0 : 8);
            }

        // Through the file, the way the launcher will meet it.
        ASSERT_TRUE(writeReleaseIndexFile(env.path("game.zip.index"), index, &problem)) << problem;
        ReleaseIndex back;
        ASSERT_TRUE(readReleaseIndexFile(env.path("game.zip.index"), &back, &problem)) << problem;
        EXPECT_EQ(back, index);
        // A successful write leaves no .tmp file behind.
        EXPECT_FALSE(env.exists("game.zip.index.tmp"));
    }
    // What a launcher would refuse is never written.
    ReleaseIndex outside;
    // An entry at 100 in a 10-byte archive: the writer refuses it with the reader's reason and
    // creates no file.
    outside.archiveSize = 10;
    outside.entries = {entry("a", "content", 100)};
    std::string problem;
    EXPECT_FALSE(writeReleaseIndexFile(env.path("outside.index"), outside, &problem));
    EXPECT_NE(problem.find("entry a lies outside the archive"), std::string::npos) << problem;
    EXPECT_FALSE(env.exists("outside.index"));
}

TEST_F(ReleaseIndexOfZip, ArchivesOfOtherTools) {
#ifdef _WIN32
    GTEST_SKIP() << "tested on Linux only: the archives are made with Python and the zip program";
#else
    writeSources();
    const std::string src = env.path("src");
    // Adds every file under src in sorted order, named by its path relative to src, after running
    // any prelude lines.
    auto python = [&](const std::string& zip, const std::string& options, const std::string& prelude) {
        const std::string script = "import zipfile,os\n" + prelude + "z=zipfile.ZipFile('" + env.path(zip) +
                                   "','w'," + options +
                                   ")\n"
                                   "for d,_,fs in sorted(os.walk('" +
                                   src +
                                   "')):\n"
                                   "  for f in sorted(fs):\n"
                                   "    p=os.path.join(d,f)\n"
                                   "    z.write(p,os.path.relpath(p,'" +
                                   src +
                                   "'))\n"
                                   "z.close()\n";
        ASSERT_TRUE(env.writeFile("make.py", script));
        // Needs python3 on the path; a nonzero exit fails the test.
        ASSERT_EQ(std::system(("python3 '" + env.path("make.py") + "'").c_str()), 0);
    };
    python("deflated.zip", "zipfile.ZIP_DEFLATED", "");
    python("stored.zip", "zipfile.ZIP_STORED", "");
    // zip64 throughout, cheaply: Python's limits lowered so that every size, offset and count above
    // a few bytes takes its zip64 form (extra fields in both headers, zip64 end records).
    python("zip64.zip", "zipfile.ZIP_DEFLATED", "zipfile.ZIP64_LIMIT=10\nzipfile.ZIP_FILECOUNT_LIMIT=1\n");
    ASSERT_EQ(std::system(("cd '" + src + "' && zip -qr '" + env.path("infozip.zip") + "' .").c_str()), 0);

    struct Row {
        const char* zip;
        size_t files;
    } rows[] = {{"deflated.zip", 4}, {"stored.zip", 4}, {"zip64.zip", 4}, {"infozip.zip", 4}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.zip);
        ReleaseIndex index;
        std::string problem;
        ASSERT_TRUE(buildReleaseIndex(env.path(row.zip), &index, &problem)) << problem;
        expectDescribes(row.zip, index, row.files);
    }
#endif
}

TEST_F(ReleaseIndexOfZip, DamagedArchivesAreRefusedWithTheirReason) {
    writeSources();
    PackOptions options;
    options.gameDir = env.path("src");
    options.version = "3.1.4";
    options.archivePath = env.path("game.zip");
    // Level 0 stores the content, so a run of 'L' can be found in the raw archive bytes.
    options.level = 0;
    std::string problem;
    ASSERT_TRUE(packGame(options, nullptr, &problem)) << problem;
    const std::string good = env.readFile("game.zip");
    const size_t at = good.find(std::string(1000, 'L'));
    ASSERT_NE(at, std::string::npos);

    std::string flipped = good;
    // A byte changed inside the stored run keeps every size, so only the CRC check can notice it.
    flipped[at + 10] = 'M';
    std::string noHeader = good;
    // Overwrites the signature of the first local header.
    noHeader.replace(0, 4, "XXXX");
    struct Row {
        const char* what;
        std::string bytes;
        const char* reason;  // a part of the expected reason
    } rows[] = {
        {"a byte of stored content changed", flipped,
         "data/levels.dat: its content does not match its size and CRC"},
        {"a local header gone", noHeader, ": no local header at its offset"},
        {"not a zip", "just text", "game.zip: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(env.writeFile("game.zip", row.bytes));
        ReleaseIndex index;
        EXPECT_FALSE(buildReleaseIndex(env.path("game.zip"), &index, &problem));
        // Each reason is matched as a substring; for a file that is not a zip, the reason only has
        // to name the archive.
        EXPECT_NE(problem.find(row.reason), std::string::npos) << problem;
    }
}
