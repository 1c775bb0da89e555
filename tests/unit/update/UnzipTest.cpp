#include "update/Unzip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "pack/Pack.h"
#include "support/TestEnv.h"
#include "support/TestUtil.h"

using namespace veltrano;
using veltrano::test::treeSnapshot;
using veltrano::test::VeltranoTest;

namespace {

struct Entry {
    std::string name;
    std::string bytes;  // ignored for names ending in "/"
    int level = 6;
    unsigned mode = 0644;  // kLink: a link whose target is bytes
};

constexpr unsigned kLink = 0120777;

class UnzipTest : public VeltranoTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(env.writeConfig("{}"));
        ASSERT_TRUE(env.loadConfig());
        ASSERT_TRUE(env.writeFile("dest/.keep", ""));
        dest = env.path("dest/");
        zip = env.path("game.zip");
    }

    void makeZip(const std::vector<Entry>& entries) {
        ZipWriter w;
        ASSERT_TRUE(w.open(zip)) << w.error();
        for (const auto& e : entries) {
            if (!e.name.empty() && e.name.back() == '/')
                ASSERT_TRUE(w.addDirectory(e.name)) << w.error();
            else
                ASSERT_TRUE(w.addBytes(e.name, e.bytes, e.level, e.mode)) << w.error();
        }
        ASSERT_TRUE(w.close()) << w.error();
    }

    bool extract(std::vector<std::pair<uint64_t, uint64_t>>* calls = nullptr) {
        return uncompressDir(zip.c_str(), dest.c_str(), [calls](uint64_t done, uint64_t total) {
            if (calls != nullptr) calls->emplace_back(done, total);
        });
    }

    std::string log() const { return env.readFile("Veltrano.log"); }

    std::string dest, zip;
};

// Offset of the first byte of an entry's stored data (after its local header).
size_t dataOffset(const std::string& archive, const std::string& name) {
    size_t at = archive.find(name);
    return at == std::string::npos ? at : at + name.size();
}

// An archive as a download fills it: the file at its full size from the start, its blocks written
// in a scrambled order, one each time the extraction waits. Whatever the extraction reads before
// its bytes arrived would be zeros, and its checks would fail.
class ScrambledArrival {
public:
    ScrambledArrival(const std::string& whole, const std::string& part, size_t block, uint32_t seed)
        : whole_(whole),
          part_(part),
          block_(block),
          order_((whole.size() + block - 1) / block),
          present_(order_.size(), false) {
        std::ofstream(part, std::ios::binary) << std::string(whole.size(), '\0');
        for (size_t b = 0; b < order_.size(); ++b) order_[b] = b;
        std::shuffle(order_.begin(), order_.end(), std::mt19937(seed));
        bytes.ready = [this](uint64_t from, uint64_t to) {
            std::lock_guard<std::mutex> lock(m_);
            for (uint64_t b = from / block_; b * block_ < to; ++b)
                if (!present_[b]) return false;
            return true;
        };
        bytes.wait = [this] {
            std::lock_guard<std::mutex> lock(m_);
            if (next_ == order_.size()) return;
            const size_t b = order_[next_++];
            std::fstream f(part_, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(b * block_));
            f << whole_.substr(b * block_, block_);
            f.close();
            present_[b] = true;
        };
    }

    ArrivingBytes bytes;

private:
    const std::string& whole_;
    std::string part_;
    size_t block_;
    std::vector<size_t> order_;
    std::vector<bool> present_;
    size_t next_ = 0;
    std::mutex m_;
};

}  // namespace

TEST_F(UnzipTest, ExtractsFilesAndDirectoriesWithOneProgressCallPerEntryCountingItsBytes) {
    std::vector<Entry> entries{{"version", "1.0.7"}, {"data/", ""}, {"data/b/", ""}};
    // Sizes that differ, in several folders made on the fly, so that the workers share them.
    std::map<std::string, std::string> files{{"version", "1.0.7"}};
    for (int i = 0; i < 40; ++i) {
        std::string name = "data/" + std::to_string(i % 5) + "/f" + std::to_string(i);
        std::string bytes(static_cast<size_t>(i) * 3001 % 70000, static_cast<char>('a' + i % 26));
        entries.push_back({name, bytes, i % 2 == 0 ? 6 : 0});
        files[name] = bytes;
    }
    makeZip(entries);
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    ASSERT_TRUE(extract(&calls));
    std::map<std::string, std::string> got;
    for (const auto& [name, value] : treeSnapshot(dest)) {
        if (name != ".keep" && value.substr(value.find(' ')) != " dir")
            got[name] = env.readFile("dest/" + name);
    }
    EXPECT_EQ(got, files);
    EXPECT_TRUE(std::filesystem::is_directory(env.path("dest/data/b")));
    // Entries finish in any order; each call adds one entry's uncompressed size.
    uint64_t total = 0;
    std::multiset<uint64_t> sizes, steps;
    for (const Entry& e : entries) {
        total += e.bytes.size();
        sizes.insert(e.bytes.size());
    }
    ASSERT_EQ(calls.size(), entries.size());
    uint64_t before = 0;
    for (const auto& [done, of] : calls) {
        EXPECT_EQ(of, total);
        ASSERT_GE(done, before);
        steps.insert(done - before);
        before = done;
    }
    EXPECT_EQ(before, total);
    EXPECT_EQ(steps, sizes);
}

TEST_F(UnzipTest, AnArchiveStillArrivingIsReadOnlyWhereItsBytesHaveArrived) {
    std::vector<Entry> entries{{"data/", ""}};
    std::map<std::string, std::string> files;
    uint32_t x = 3;
    for (int i = 0; i < 30; ++i) {
        std::string name = "data/f" + std::to_string(i);
        std::string bytes(static_cast<size_t>(i) * 977 % 20000 + 1, '\0');
        for (char& c : bytes) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>('a' + (x >> 28));
        }
        entries.push_back({name, bytes, i % 3 == 0 ? 0 : 6});
        files[name] = bytes;
    }
    makeZip(entries);
    const std::string whole = env.readFile("game.zip");
    // The file as a download prepares it: full size, nothing in it yet. Its directory comes apart.
    const std::string part = env.path("game.zip.part");
    ScrambledArrival arrival(whole, part, 4096, 20261209);
    const std::string tail = whole.substr(whole.size() - std::min<size_t>(whole.size(), 8192));
    Archive shortTail;
    std::string problem;
    EXPECT_FALSE(shortTail.openArriving(part, whole.size(), whole.substr(whole.size() - 100), &problem));
    Archive archive;
    ASSERT_TRUE(archive.openArriving(part, whole.size(), tail, &problem)) << problem;
    ASSERT_TRUE(extractArchive(archive, dest, nullptr, nullptr, &arrival.bytes)) << log();
    std::map<std::string, std::string> got;
    for (const auto& [name, value] : treeSnapshot(dest)) {
        if (name != ".keep" && value.substr(value.find(' ')) != " dir")
            got[name] = env.readFile("dest/" + name);
    }
    EXPECT_EQ(got, files);
}

TEST_F(UnzipTest, FilesAreCheckedAgainstTheDigestsTheyMustHaveAsTheyAreWritten) {
    makeZip({{"data/", ""}, {"data/a.txt", "alpha"}, {"b.bin", std::string(100000, 'b')}});
    auto digestOf = [](const std::string& bytes) {
        Sha256Digest d{};
        EXPECT_TRUE(sha256Of(bytes, &d));
        return d;
    };
    const std::map<std::string, Sha256Digest> whole = {{"data/a.txt", digestOf("alpha")},
                                                       {"b.bin", digestOf(std::string(100000, 'b'))}};
    const struct {
        const char* what;
        std::map<std::string, Sha256Digest> digests;
        bool ok;
    } rows[] = {
        {"every file as vouched for", whole, true},
        {"a file whose content differs", {{"data/a.txt", digestOf("alphA")}, *whole.find("b.bin")}, false},
        {"a file the list does not name", {*whole.find("b.bin")}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test::removeTree(dest);
        ASSERT_TRUE(env.writeFile("dest/.keep", ""));
        ExpectedContent expected;
        expected.digests.insert(row.digests.begin(), row.digests.end());
        EXPECT_EQ(uncompressDir(zip.c_str(), dest.c_str(), nullptr, nullptr, nullptr, &expected), row.ok);
        EXPECT_EQ(expected.mismatch.load(), !row.ok);
        // What did not match is never left behind.
        if (!row.ok) {
            EXPECT_FALSE(env.exists("dest/data/a.txt"));
        }
    }
}

TEST_F(UnzipTest, EmptyArchiveSucceedsWithoutProgress) {
    makeZip({});
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    EXPECT_TRUE(extract(&calls));
    EXPECT_TRUE(calls.empty());
}

TEST_F(UnzipTest, CreatesMissingParentsAndReplacesExistingFiles) {
    // A name held twice ends with its last entry, as one pass in order would leave it.
    makeZip({{"a/b/c.txt", "deep"},
             {"top.txt", "new", 0},
             {"twice.bin", std::string(1 << 20, 'x')},
             {"twice.bin", "last"}});
    ASSERT_TRUE(env.writeFile("dest/top.txt", "old content that is longer"));
    ASSERT_TRUE(extract());
    EXPECT_EQ(env.readFile("dest/a/b/c.txt"), "deep");
    EXPECT_EQ(env.readFile("dest/top.txt"), "new");
    EXPECT_EQ(env.readFile("dest/twice.bin"), "last");
}

TEST_F(UnzipTest, RefusesUnsafeNamesAndWritesNothingOutside) {
    const std::vector<std::string> bad = {"../escape.txt",   "ok/../../escape.txt", "/tmp/escape.txt",
                                          "C:escape.txt",    "dir\\escape.txt",     std::string(600, 'n'),
                                          "forged\nlog line"};
    for (const auto& name : bad) {
        SCOPED_TRACE(name.substr(0, 40));
        makeZip({{"first.txt", "1"}, {name, "evil"}});
        EXPECT_FALSE(extract());
        // Names are all checked before the first entry is written.
        EXPECT_FALSE(env.exists("dest/first.txt"));
        EXPECT_FALSE(env.exists("escape.txt"));
        EXPECT_NE(log().find("refusing entry " + name.substr(0, 6)), std::string::npos);
        EXPECT_EQ(log().find("\nlog line"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/escape.txt"));
}

TEST(UnsafeEntryName, ClassifiesNames) {
    EXPECT_EQ(unsafeEntryNameReason("a/b/c.txt"), nullptr);
    EXPECT_EQ(unsafeEntryNameReason("a..b/..c"), nullptr);
    EXPECT_EQ(unsafeEntryNameReason("dir/"), nullptr);
    EXPECT_NE(unsafeEntryNameReason(".."), nullptr);
    EXPECT_NE(unsafeEntryNameReason("a/.."), nullptr);
    EXPECT_NE(unsafeEntryNameReason("../"), nullptr);
    EXPECT_NE(unsafeEntryNameReason("/abs"), nullptr);
    EXPECT_NE(unsafeEntryNameReason("z:/x"), nullptr);
    EXPECT_NE(unsafeEntryNameReason("a\\b"), nullptr);
    EXPECT_NE(unsafeEntryNameReason(""), nullptr);
    EXPECT_NE(unsafeEntryNameReason("a\nb"), nullptr);
    EXPECT_NE(unsafeEntryNameReason("a\tb/"), nullptr);
    EXPECT_NE(unsafeEntryNameReason("del\x7f"), nullptr);
}

TEST(UnsafeLinkTarget, ClassifiesTargetsFromTheEntrysFolder) {
    const std::pair<const char*, const char*> inside[] = {
        {"l", "x"},    {"l", "sub/x"}, {"a/l", "../x"},         {"a/b/l", "../../x"},
        {"a/l", ".."}, {"l", "."},     {"a//./b/l", "../../x"}, {"a/l", "./../x/./y"}};
    for (const auto& [entry, target] : inside)
        EXPECT_EQ(unsafeLinkTargetReason(entry, target), nullptr) << entry << " -> " << target;
    const std::pair<const char*, const char*> outside[] = {
        {"l", "../x"},     {"a/l", "../../x"},   {"./l", "../x"}, {"a/l", "b/../../x"},
        {"a/l", "b/../c"}, {"l", "/etc/passwd"}, {"l", "C:/x"},   {"l", "a\\b"},
        {"l", ""},         {"l", "x\n"}};
    for (const auto& [entry, target] : outside)
        EXPECT_NE(unsafeLinkTargetReason(entry, target), nullptr) << entry << " -> " << target;
}

TEST_F(UnzipTest, LinkEntriesBecomeLinksOnlyWhenTheyStayInside) {
    ASSERT_TRUE(env.writeFile("outside/precious", "keep"));
    makeZip({{"data/real.txt", "hi"},
             {"data/same", "real.txt", 6, kLink},
             {"data/up", "../top.txt", 0, kLink},
             {"top.txt", "top"}});
#ifdef _WIN32
    // Links need a privilege a player does not have: the archive is refused, and the log says so.
    EXPECT_FALSE(extract());
    EXPECT_NE(log().find("can not create link " + dest + "data/"), std::string::npos) << log();
#else
    ASSERT_TRUE(extract()) << log();
    EXPECT_EQ(std::filesystem::read_symlink(dest + "data/same"), "real.txt");
    EXPECT_EQ(std::filesystem::read_symlink(dest + "data/up"), "../top.txt");
    EXPECT_EQ(env.readFile("dest/data/same"), "hi");
    EXPECT_EQ(env.readFile("dest/data/up"), "top");
#endif

    for (const char* target : {"../../outside/precious", "/etc/passwd", "x/../../../outside"}) {
        SCOPED_TRACE(target);
        std::filesystem::remove_all(env.path("dest"));
        ASSERT_TRUE(env.writeFile("dest/.keep", ""));
        makeZip({{"data/evil", target, 6, kLink}});
        EXPECT_FALSE(extract());
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dest + "data/evil")));
        EXPECT_NE(log().find(std::string("refusing link data/evil -> ") + target + ": "), std::string::npos);
        EXPECT_EQ(env.readFile("outside/precious"), "keep");
    }
}

TEST_F(UnzipTest, ANameTooLongForTheFileSystemIsLoggedWithTheReason) {
    const std::string component(256, 'n');
    for (const std::string& name : {"a/" + component, component + "/f"}) {
        SCOPED_TRACE(name.substr(0, 8));
        std::filesystem::remove_all(env.path("dest"));
        ASSERT_TRUE(env.writeFile("dest/.keep", ""));
        makeZip({{name, "x"}});
        EXPECT_FALSE(extract());
        const std::string failed = name.back() == 'f' ? "can not create directory " + dest + component + ": "
                                                      : "can not open destination file " + dest + name + ": ";
        const size_t at = log().find(failed);
        ASSERT_NE(at, std::string::npos) << log();
#ifndef _WIN32
        EXPECT_EQ(log().compare(at + failed.size(), 18, "File name too long"), 0) << log().substr(at);
#endif
    }
}

TEST_F(UnzipTest, ALargeChunkedFileIsWrittenInPlaceByGroupsEachChunkChecked) {
    // Several groups of chunks, text-like so that deflate has work to do.
    std::string big(5 * kUnzipChunkGroupSize + 12345, '\0');
    uint32_t x = 7;
    for (char& c : big) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>("etaoin shrdlu\n"[(x >> 24) % 14]);
    }
    const struct {
        const char* what;
        int level;
        bool damaged;  // bytes in the middle of the middle chunk flipped
        bool arriving;
    } rows[] = {
        {"deflated", 6, false, false},
        {"deflated, arriving in a scrambled order", 6, false, true},
        {"stored", 0, false, false},
        {"deflated, a chunk in the middle damaged", 6, true, false},
        {"stored, a chunk in the middle damaged", 0, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test::removeTree(dest);
        ASSERT_TRUE(env.writeFile("dest/.keep", ""));
        std::vector<ReleaseChunk> chunks;
        {
            ZipWriter w;
            ASSERT_TRUE(w.open(zip)) << w.error();
            ASSERT_TRUE(w.addBytes("small.txt", "small", row.level)) << w.error();
            w.setChunking(ChunkSizes{1u << 16});
            ASSERT_TRUE(w.addBytes("data/big.bin", big, row.level)) << w.error();
            chunks = w.lastChunks();
            ASSERT_TRUE(w.close()) << w.error();
        }
        ReleaseIndex index;
        std::string problem;
        ASSERT_TRUE(buildReleaseIndex(zip, &index, &problem)) << problem;
        ExpectedContent expected;
        for (const ReleaseEntry& e : index.entries) {
            expected.digests[e.name] = e.sha256;
            if (e.name != "data/big.bin") continue;
            for (ReleaseChunk& c : chunks) c.compressedOffset += e.dataOffset;
            expected.chunks[e.name] = chunks;
        }
        ASSERT_GT(chunks.size(), 20u);
        std::string whole = env.readFile("game.zip");
        if (row.damaged) {
            const ReleaseChunk& middle = chunks[chunks.size() / 2];
            for (uint64_t i = 0; i < 64; ++i) {
                char& c = whole[static_cast<size_t>(middle.compressedOffset + middle.compressedSize / 2 + i)];
                c = static_cast<char>(c ^ 0x5a);
            }
            std::ofstream(zip, std::ios::binary | std::ios::trunc) << whole;
        }
        bool ok = false;
        if (row.arriving) {
            ScrambledArrival arrival(whole, env.path("game.zip.part"), 65536, 20261213);
            Archive archive;
            ASSERT_TRUE(archive.openArriving(env.path("game.zip.part"), whole.size(),
                                             whole.substr(whole.size() - 4096), &problem))
                << problem;
            ok = extractArchive(archive, dest, nullptr, nullptr, &arrival.bytes, nullptr, &expected);
        } else {
            ok = uncompressDir(zip.c_str(), dest.c_str(), nullptr, nullptr, nullptr, &expected);
        }
        EXPECT_EQ(ok, !row.damaged) << log();
        EXPECT_EQ(expected.mismatch.load(), row.damaged);
        if (row.damaged) {
            // Nothing of the file stays, whichever groups were written before the damage was found.
            auto left = treeSnapshot(dest);
            EXPECT_EQ(left.count("data/big.bin"), 0u);
        } else {
            EXPECT_TRUE(env.readFile("dest/data/big.bin") == big);
            EXPECT_EQ(env.readFile("dest/small.txt"), "small");
        }
    }
}

TEST_F(UnzipTest, CorruptEntryFailsAndLeavesNoPartOfIt) {
    // Deflated: the stream breaks; stored: only the checksum tells.
    for (int level : {6, 0}) {
        SCOPED_TRACE(level);
        std::string payload;
        for (int i = 0; i < 20000; ++i) payload += std::to_string(i * 7919 % 1000);
        makeZip({{"good.txt", "fine"}, {"bad.bin", payload, level}, {"after.txt", "never"}});
        std::string bytes;
        {
            std::ifstream in(zip, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        size_t at = dataOffset(bytes, "bad.bin");
        ASSERT_NE(at, std::string::npos);
        for (size_t i = at + 100; i < at + 400; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
        {
            std::ofstream out(zip, std::ios::binary | std::ios::trunc);
            out << bytes;
        }
        EXPECT_FALSE(extract());
        // No partial or temporary file of the failed entry stays; the others may have been
        // extracted by other workers meanwhile, and whole.
        auto left = treeSnapshot(dest);
        EXPECT_EQ(left.erase(".keep"), 1u);
        if (left.count("good.txt")) {
            EXPECT_EQ(env.readFile("dest/good.txt"), "fine");
        }
        if (left.count("after.txt")) {
            EXPECT_EQ(env.readFile("dest/after.txt"), "never");
        }
        left.erase("good.txt");
        left.erase("after.txt");
        EXPECT_TRUE(left.empty()) << left.begin()->first;
        EXPECT_NE(log().find("can not read zip file bad.bin, error code is -"), std::string::npos);
    }
}

TEST_F(UnzipTest, NotAnArchiveAndMissingArguments) {
    ASSERT_TRUE(env.writeFile("game.zip", "this is not a zip archive"));
    EXPECT_FALSE(extract());
    EXPECT_NE(log().find("uncompressDir unzOpen 0"), std::string::npos);
    EXPECT_NE(log().find("unzGetGlobalInfo not ok"), std::string::npos);
    EXPECT_FALSE(uncompressDir(nullptr, dest.c_str(), nullptr));
    EXPECT_NE(log().find("source zip is null or dest path is null!"), std::string::npos);
}

TEST_F(UnzipTest, UnwritableDestinationFailsWithItsPath) {
    makeZip({{"x/", ""}, {"x/f.txt", "1"}});
    ASSERT_TRUE(env.writeFile("dest/x", "a file where a folder should be"));
    EXPECT_FALSE(extract());
    EXPECT_NE(log().find("can not open destination file " + dest + "x/f.txt"), std::string::npos);
}

TEST_F(UnzipTest, KeepsExecutableBitsButNeverWritableByOthers) {
    VELTRANO_LINUX_ONLY("Windows files have no permission bits");
    const std::vector<std::pair<unsigned, unsigned>> modes = {
        {0755, 0755}, {0777, 0755}, {0666, 0644}, {0700, 0700}, {0444, 0644}};
    ZipWriter w;
    ASSERT_TRUE(w.open(zip));
    for (const auto& [stored, expected] : modes)
        ASSERT_TRUE(w.addBytes("f" + std::to_string(stored), "d", 6, stored));
    ASSERT_TRUE(w.close());
    ASSERT_TRUE(extract());
    for (const auto& [stored, expected] : modes) {
        struct stat st {};
        ASSERT_EQ(::stat(env.path("dest/f" + std::to_string(stored)).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, expected) << std::oct << stored;
    }
}

// Point-by-point behaviour of one entry's extraction.
TEST_F(UnzipTest, EntriesExtractSafely) {
    ASSERT_TRUE(env.writeFile("outside/precious", "keep"));
    // A temporary name of one entry is never another entry's name.
    makeZip({{"data.bin.tmp", "first"}, {"data.bin", "second"}});
    ASSERT_TRUE(extract());
    EXPECT_EQ(env.readFile("dest/data.bin.tmp"), "first");
    EXPECT_EQ(env.readFile("dest/data.bin"), "second");

    // Links in the way are never written through, for a folder or for the file itself. (Windows
    // makes links only with a privilege the tests do not have.)
#ifdef _WIN32
    for (const char* name : std::vector<const char*>{}) {
#else
    for (const char* name : {"linked/x.txt", "top.txt"}) {
#endif
        SCOPED_TRACE(name);
        std::filesystem::remove_all(env.path("dest"));
        ASSERT_TRUE(env.writeFile("dest/.keep", ""));
        std::filesystem::create_directory_symlink(env.path("outside"), env.path("dest/linked"));
        std::filesystem::create_symlink(env.path("outside/precious"), env.path("dest/top.txt"));
        makeZip({{name, "overwritten"}});
        EXPECT_FALSE(extract());
        EXPECT_EQ(treeSnapshot(env.path("outside")).size(), 1u);
        EXPECT_EQ(env.readFile("outside/precious"), "keep");
    }

    // Only what is really decoded: stored and deflate. bzip2 (12) would come out as raw bytes.
    makeZip({{"packed.bin", "0123456789", 0}});
    std::string bytes = env.readFile("game.zip");
    bytes[8] = 12;  // the local header's method
    size_t central = bytes.find(std::string("PK\x01\x02", 4));
    ASSERT_NE(central, std::string::npos);
    bytes[central + 10] = 12;
    ASSERT_TRUE(env.writeFile("game.zip", bytes));
    std::filesystem::remove_all(env.path("dest"));
    ASSERT_TRUE(env.writeFile("dest/.keep", ""));
    EXPECT_FALSE(extract());
    EXPECT_FALSE(env.exists("dest/packed.bin"));
    EXPECT_NE(log().find("can not extract packed.bin: compression method 12 is not supported"),
              std::string::npos);
}

namespace {

void put16(std::string* s, uint16_t v) {
    s->push_back(static_cast<char>(v & 0xff));
    s->push_back(static_cast<char>(v >> 8));
}
void put32(std::string* s, uint32_t v) {
    put16(s, static_cast<uint16_t>(v & 0xffff));
    put16(s, static_cast<uint16_t>(v >> 16));
}
void put64(std::string* s, uint64_t v) {
    put32(s, static_cast<uint32_t>(v & 0xffffffffu));
    put32(s, static_cast<uint32_t>(v >> 32));
}

// A stored entry whose local header starts beyond 4 GiB (a hole before it keeps the file cheap),
// with sizes and offset only in the zip64 extra field, and the zip64 end records.
bool writeFarArchive(const std::string& path, const std::string& name, const std::string& data) {
    const uint64_t at = (uint64_t{1} << 32) + 4096;
    const uint32_t crc = static_cast<uint32_t>(crc32(
        crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    std::string local;
    put32(&local, 0x04034b50);
    put16(&local, 45), put16(&local, 0), put16(&local, 0), put16(&local, 0), put16(&local, 0);
    put32(&local, crc), put32(&local, 0xffffffffu), put32(&local, 0xffffffffu);
    put16(&local, static_cast<uint16_t>(name.size())), put16(&local, 20);
    local += name;
    put16(&local, 1), put16(&local, 16), put64(&local, data.size()), put64(&local, data.size());
    local += data;

    std::string central;
    put32(&central, 0x02014b50);
    put16(&central, (3 << 8) | 45), put16(&central, 45), put16(&central, 0), put16(&central, 0);
    put16(&central, 0), put16(&central, 0);
    put32(&central, crc), put32(&central, 0xffffffffu), put32(&central, 0xffffffffu);
    put16(&central, static_cast<uint16_t>(name.size())), put16(&central, 28), put16(&central, 0);
    put16(&central, 0), put16(&central, 0), put32(&central, 0100644u << 16), put32(&central, 0xffffffffu);
    central += name;
    put16(&central, 1), put16(&central, 24), put64(&central, data.size()), put64(&central, data.size());
    put64(&central, at);

    const uint64_t cdAt = at + local.size();
    std::string end;
    const uint64_t zip64EndAt = cdAt + central.size();
    put32(&end, 0x06064b50), put64(&end, 44), put16(&end, 45), put16(&end, 45), put32(&end, 0),
        put32(&end, 0);
    put64(&end, 1), put64(&end, 1), put64(&end, central.size()), put64(&end, cdAt);
    put32(&end, 0x07064b50), put32(&end, 0), put64(&end, zip64EndAt), put32(&end, 1);
    put32(&end, 0x06054b50), put16(&end, 0), put16(&end, 0), put16(&end, 0xffff), put16(&end, 0xffff);
    put32(&end, 0xffffffffu), put32(&end, 0xffffffffu), put16(&end, 0);

    const std::string tail = local + central + end;
#ifdef _WIN32
    std::ofstream out(test::pathOf(path), std::ios::binary | std::ios::trunc);
    out.seekp(static_cast<std::streamoff>(at));
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    return static_cast<bool>(out.flush());
#else
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok =
        ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(tail.size());
    return ::close(fd) == 0 && ok;
#endif
}

}  // namespace

TEST_F(UnzipTest, ReadsZip64SizesAndOffsets) {
    ASSERT_TRUE(writeFarArchive(zip, "far/away.txt", "beyond four GiB"));
    Archive archive;
    std::string problem;
    ASSERT_TRUE(archive.open(zip, &problem)) << problem;
    ASSERT_EQ(archive.entries().size(), 1u);
    EXPECT_EQ(archive.entries()[0].localHeaderOffset, (uint64_t{1} << 32) + 4096);
    EXPECT_EQ(archive.entries()[0].size, 15u);
    ASSERT_TRUE(extract());
    EXPECT_EQ(env.readFile("dest/far/away.txt"), "beyond four GiB");
}
