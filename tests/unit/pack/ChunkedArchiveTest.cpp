// Archives cut into chunks: every chunk inflates on its own, the cuts follow the content, and the
// archive stays an ordinary zip.

#include <gtest/gtest.h>
#include <zlib.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "pack/Pack.h"
#include "platform/Sha256.h"
#include "support/TestEnv.h"
#include "support/TestUtil.h"
#include "update/ReleaseIndex.h"
#include "update/Unzip.h"

using namespace veltrano;
using veltrano::test::VeltranoTest;

namespace {

// Word-like text (deflate leans on its history here) mixed with stretches of random bytes.
std::string gameBytes(size_t n, unsigned seed) {
    // Seeded, so the same n and seed always give the same bytes, which lets two packs of one file
    // be compared.
    std::mt19937 rng(seed);
    std::string out;
    out.reserve(n + 64);
    while (out.size() < n) {
        // About one round in four appends 1000 to 20999 random bytes, which deflate cannot shrink.
        if (rng() % 4 == 0) {
            out += veltrano::test::randomBytes(1000 + rng() % 20000, rng());
            continue;
        }
        // Otherwise 2000 words drawn from 500 shapes of 3 to 9 letters, a line break after every
        // twelfth, so deflate finds many back-references.
        for (int w = 0; w < 2000; ++w) {
            const unsigned word = rng() % 500;
            for (unsigned k = 0; k < 3 + word % 7; ++k)
                out += static_cast<char>('a' + (word * 7 + k * 13) % 26);
            out += w % 12 == 11 ? '\n' : ' ';
        }
    }
    // Rounds overshoot, so the result is cut to exactly n bytes.
    out.resize(n);
    return out;
}

// The bytes a chunk inflates to with a fresh raw inflater, or its stored bytes; "!" when its
// compressed bytes are not exactly one self-contained piece of deflate.
std::string chunkContent(const std::string& archive, const ReleaseEntry& e, const ReleaseChunk& c) {
    // Only this chunk's compressed bytes are fed in, so nothing before it can serve as deflate
    // history.
    const std::string in = archive.substr(c.compressedOffset, c.compressedSize);
    // Method 0 means stored: the compressed bytes are the content itself.
    if (e.method == 0) return in;
    z_stream zs{};
    // Negative window bits select raw deflate with no zlib header, as zip entry data is written.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return "!";
    // One byte of room beyond the chunk's size lets a chunk that inflates to too much show up as a
    // size mismatch in the caller.
    std::string out(c.size + 1, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // One call inflates all it can; a chunk ending the entry gives Z_STREAM_END, one that stops
    // between blocks gives Z_OK or Z_BUF_ERROR.
    const int rc = inflate(&zs, Z_SYNC_FLUSH);
    // The chunk counts as whole only if every compressed byte was consumed; leftover input means
    // it holds more than one self-contained piece.
    const bool whole = (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) && zs.avail_in == 0;
    // Trims the buffer to the bytes actually produced.
    out.resize(out.size() - zs.avail_out);
    inflateEnd(&zs);
    return whole ? out : "!";
}

// The set of a chunk list's digests in hex, for comparing two packs by content regardless of
// position.
std::set<std::string> chunkDigests(const ReleaseEntry& e) {
    std::set<std::string> out;
    for (const ReleaseChunk& c : e.chunks) out.insert(sha256Hex(c.sha256));
    return out;
}

// Linear search by entry name; nullptr when no entry has that name.
const ReleaseEntry* entryNamed(const ReleaseIndex& index, const std::string& name) {
    for (const ReleaseEntry& e : index.entries)
        if (e.name == name) return &e;
    return nullptr;
}

}  // namespace

class ChunkedArchiveTest : public VeltranoTest {
protected:
    PackOptions options() {
        PackOptions o;
        o.gameDir = env.path("src");
        o.version = "5.0.0";
        o.archivePath = env.path("out.zip");
        return o;
    }
    // Packs, and reads the index back from the file beside the archive, as a launcher gets it.
    ReleaseIndex pack(const PackOptions& o) {
        // EXPECT rather than ASSERT, so a failed step still returns an index, possibly empty, and
        // the caller's own checks then fail.
        PackResult r;
        IndexFileResult written;
        ReleaseIndex index;
        std::string error;
        EXPECT_TRUE(packGame(o, &r, &error)) << error;
        EXPECT_TRUE(writeIndexBeside(o.archivePath, r.index, &written, &error)) << error;
        EXPECT_TRUE(readReleaseIndexFile(written.path, &index, &error)) << error;
        return index;
    }
};

TEST_F(ChunkedArchiveTest, EveryChunkInflatesAloneToTheBytesItsDigestNames) {
    const ChunkSizes sizes;
    // 3 MiB of mixed content, enough for at least 8 chunks.
    const std::string many = gameBytes(3 << 20, 1);
    ASSERT_TRUE(env.writeFile("src/many.dat", many));
    // One byte under the minimum chunk size, so it must fit in one chunk.
    ASSERT_TRUE(env.writeFile("src/small.txt", gameBytes(sizes.minSize() - 1, 2)));
    ASSERT_TRUE(env.writeFile("src/empty.txt", ""));
    // Level 0 stores entries and level 6 deflates them, so both methods are checked.
    for (int level : {0, 6}) {
        SCOPED_TRACE(level);
        PackOptions o = options();
        o.level = level;
        const ReleaseIndex index = pack(o);
        const std::string archive = env.readFile("out.zip");
        // The index read back must give the size of the archive exactly as written.
        ASSERT_EQ(index.archiveSize, archive.size());
        // version is listed with the game files: the packer writes it from o.version.
        for (const char* name : {"many.dat", "small.txt", "empty.txt", "version"}) {
            SCOPED_TRACE(name);
            const ReleaseEntry* e = entryNamed(index, name);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->method, level == 0 ? 0 : 8);
            std::string whole;
            // Concatenating chunk contents in order must rebuild the entry whose digest the index
            // names; for empty.txt the rebuilt content must be empty.
            for (const ReleaseChunk& c : e->chunks) {
                const std::string content = chunkContent(archive, *e, c);
                ASSERT_EQ(content.size(), c.size);
                EXPECT_EQ(sha256HexOf(content), sha256Hex(c.sha256));
                whole += content;
            }
            EXPECT_EQ(sha256HexOf(whole), sha256Hex(e->sha256));
        }
        EXPECT_EQ(entryNamed(index, "small.txt")->chunks.size(), 1u);
        const ReleaseEntry& big = *entryNamed(index, "many.dat");
        EXPECT_GE(big.chunks.size(), 8u);
        // The last chunk is left out: it holds whatever remains and may be shorter than minSize.
        for (size_t i = 0; i + 1 < big.chunks.size(); ++i) {
            EXPECT_GE(big.chunks[i].size, sizes.minSize());
            EXPECT_LE(big.chunks[i].size, sizes.maxSize());
        }
    }
}

TEST_F(ChunkedArchiveTest, BytesInsertedNearTheStartChangeOnlyTheFirstChunks) {
    // Seed 3 gives the same bytes, so the second pack differs from the first only by the 300 bytes
    // inserted at offset 1000.
    const std::string before = gameBytes(4 << 20, 3);
    ASSERT_TRUE(env.writeFile("src/level.pak", before));
    const ReleaseIndex first = pack(options());
    std::string after = before;
    after.insert(1000, gameBytes(300, 4));
    ASSERT_TRUE(env.writeFile("src/level.pak", after));
    const ReleaseIndex second = pack(options());

    const ReleaseEntry* old = entryNamed(first, "level.pak");
    const ReleaseEntry* now = entryNamed(second, "level.pak");
    ASSERT_TRUE(old != nullptr && now != nullptr);
    // At least 10 chunks, so at most 2 changed ones shows the later cuts were found again by
    // content, at shifted offsets.
    ASSERT_GE(now->chunks.size(), 10u);
    const std::set<std::string> kept = chunkDigests(*old);
    size_t changed = 0;
    // A chunk counts as changed when its digest appears nowhere among the first pack's chunks.
    for (const ReleaseChunk& c : now->chunks) changed += kept.count(sha256Hex(c.sha256)) == 0;
    EXPECT_LE(changed, 2u);
}

TEST_F(ChunkedArchiveTest, AverageChunkSizeZeroWritesOneChunkPerEntry) {
    ASSERT_TRUE(env.writeFile("src/many.dat", gameBytes(2 << 20, 5)));
    PackOptions o = options();
    // An average size of 0 turns chunking off.
    o.chunks.averageSize = 0;
    const ReleaseIndex index = pack(o);
    for (const ReleaseEntry& e : index.entries) EXPECT_EQ(e.chunks.size(), 1u) << e.name;

    // 3000 is not a power of two, so packing is refused with an error naming that rule.
    o.chunks.averageSize = 3000;
    std::string error;
    // A null result pointer is passed; only the error text is read.
    EXPECT_FALSE(packGame(o, nullptr, &error));
    EXPECT_NE(error.find("power of two"), std::string::npos) << error;
}

// Other readers of zip files, and the launcher's own extraction, get every file byte for byte.
class ChunkedArchiveReaders : public ChunkedArchiveTest, public testing::WithParamInterface<const char*> {};

TEST_P(ChunkedArchiveReaders, ReadEveryFileByteForByte) {
    // launcher means the in-process uncompressDir; every other name is an external program run
    // through the shell.
    const std::string reader = GetParam();
    if (reader != "launcher") {
#ifdef _WIN32
        GTEST_SKIP() << "the other readers are run on Linux only";
#else
        // command -v exits nonzero when the reader is not on PATH, and the case is then skipped
        // rather than failed.
        if (std::system(("command -v " + reader + " >/dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << reader << " is not installed here";
#endif
    }
    const std::map<std::string, std::string> files = {
        {"data/many.dat", gameBytes(3 << 20, 6)},
        {"data/empty.txt", ""},
        {"bin/run.sh", "#!/bin/sh\nexit 0\n"},
    };
    for (const auto& [name, bytes] : files) ASSERT_TRUE(env.writeFile("src/" + name, bytes)) << name;
    // More entries than the three files written, since the packer also adds the version file.
    ASSERT_GT(pack(options()).entries.size(), 4u);
    // Writing dest/.keep makes the dest folder before any reader extracts into it.
    ASSERT_TRUE(env.writeFile("dest/.keep", ""));
    const std::string zip = env.path("out.zip"), dest = env.path("dest");
    if (reader == "launcher") {
        ASSERT_TRUE(uncompressDir(zip.c_str(), (dest + "/").c_str(), nullptr));
    } else {
#ifndef _WIN32
        // Each reader gets the archive and dest in single quotes; any name not matched falls
        // through to bsdtar.
        const std::string command = reader == "unzip" ? "unzip -q -o '" + zip + "' -d '" + dest + "'"
                                    : reader == "python3"
                                        ? "python3 -c 'import sys, zipfile; "
                                          "zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' '" +
                                              zip + "' '" + dest + "'"
                                    : reader == "7z" ? "7z x -y -bd '-o" + dest + "' '" + zip + "' >/dev/null"
                                                     : "bsdtar -xf '" + zip + "' -C '" + dest + "'";
        const int rc = std::system(command.c_str());
        // std::system returns a wait status, so it is decoded before the exit code is compared
        // with 0.
        ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << command;
#endif
    }
    for (const auto& [name, bytes] : files) {
        const std::string got = env.readFile("dest/" + name);
        // Compares with == and prints only the sizes, so a 3 MiB mismatch does not flood the log.
        EXPECT_TRUE(got == bytes) << reader << " read " << name << " as " << got.size() << " bytes, not "
                                  << bytes.size();
    }
    // The version file holds the version from options().
    EXPECT_EQ(env.readFile("dest/version"), "5.0.0");
}

INSTANTIATE_TEST_SUITE_P(Readers, ChunkedArchiveReaders,
                         testing::Values("launcher", "unzip", "python3", "7z", "bsdtar"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             // Names each case after its reader, giving 7z the name sevenzip.
                             return std::string(info.param == std::string("7z") ? "sevenzip" : info.param);
                         });
