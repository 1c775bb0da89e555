// DownloadFile against the loopback devserver: ranges, resume, retries, faults and the digest.

#include "net/DownloadFile.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/mount.h>
#include <unistd.h>
#endif

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <set>

#include "NetTestSupport.h"
#include "platform/FileUtils.h"
#include "support/TestEnv.h"
#include "util/Encoding.h"

namespace veltrano::test {
namespace {

// What the callback saw during one download: every event code in order, the total after each
// progress event, and the segments, digest and outcome copied at the final event.
struct Events {
    std::vector<unsigned> list;
    std::vector<uint64_t> totals;
    std::vector<DownloadSegment> finalSegments;
    std::string digest;
    Outcome outcome;
    bool final = false;
    size_t watched = 0;  // segment whose downloaded count is traced
    // Downloaded count of the watched segment at each progress event, recorded only when that
    // segment exists.
    std::vector<uint64_t> watchedCounts;
};

class DownloadFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        source = randomBytes(1000, 11);
        writeFile(web.file("f.bin"), source);
        savePath = work.file("game.zip");
        ASSERT_TRUE(server.start({.root = web.path()})) << server.error();
    }

    void startDownload(unsigned segments, const std::string& path = "/f.bin", const std::string& md5 = "") {
        // Reset so a second download in the same test starts from an empty record.
        events = Events{};
        DownloadFile* task = DownloadFile::create(
            [this](unsigned event, DownloadFile* t) {
                events.list.push_back(event);
                // Any event other than progress is treated as final; its state is copied because
                // the test reads it long after the callback returned.
                if (event == kDownloadFileProgress) {
                    events.totals.push_back(t->getDownloadedTotal());
                    if (events.watched < t->segments().size())
                        events.watchedCounts.push_back(t->segments()[events.watched].downloaded);
                } else {
                    events.final = true;
                    events.finalSegments = t->segments();
                    events.digest = t->getDigest();
                    events.outcome = t->outcome();
                }
            },
            server.url(path), savePath, source.size(), segments, md5);
        task->start();
    }

    // Runs to the final event, then keeps ticking a while to catch anything that follows it.
    void run() {
        // ASSERT ends the test if no final event comes; the 400 ms that follow let a second final
        // event, or progress after it, show up in events.list.
        ASSERT_TRUE(pumpUntil([&] { return events.final; }));
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
        pumpUntil([&] { return std::chrono::steady_clock::now() > until; });
    }

    // A loaded machine may fail a transfer now and then; each retry asks for its range again.
    size_t expectedRequests() const {
        // One request per segment plus one per retry: 10 segments with a single retry on one of
        // them expect 11 ranges.
        size_t n = events.finalSegments.size();
        for (const auto& seg : events.finalSegments) n += static_cast<size_t>(seg.retries);
        return n;
    }

    unsigned finalEvents() const {
        // Counts every event that is not progress; a correct run has exactly one.
        return static_cast<unsigned>(std::count_if(events.list.begin(), events.list.end(),
                                                   [](unsigned e) { return e != kDownloadFileProgress; }));
    }

    bool anyPieceLeft() const {
        // The .part and .plan files next to savePath are what a later run resumes from.
        return std::filesystem::exists(DownloadFile::partPath(savePath)) ||
               std::filesystem::exists(DownloadFile::planPath(savePath));
    }

    std::string sourceMd5() const { return md5Of(source); }

    // A first run that gives up when the range at 60000 fails for good, while the range at 30000
    // is still trickling in: some ranges are whole, one is partial, one has nothing. Returns the
    // bytes it left on disk.
    uint64_t leaveAnInterruptedDownload(const std::string& md5) {
        // 100000 bytes in 10 segments make ranges of 10000: the range at 60000 is segment 6, the
        // one at 30000 segment 3.
        source = randomBytes(100000, 3);
        writeFile(web.file("f.bin"), source);
        // Five 500 answers use up segment 6's attempts and fail the task; the rate rule slows only
        // segment 3's first request, so that segment is part way through when the task fails.
        EXPECT_TRUE(server.addFault(R"([{"path":"/f.bin","range":"bytes=60000-","status":500,"times":5},
                                         {"path":"/f.bin","range":"bytes=30000-","rate":20000,"times":1}])"));
        startDownload(10, "/f.bin", md5);
        run();
        EXPECT_EQ(events.list.back(), kDownloadFileFailed);
        // Rules and the request log are cleared so the next run's ranges and byte counts cover
        // only what it asks for.
        EXPECT_TRUE(server.clearFaults());
        EXPECT_TRUE(server.clearRequests());
        uint64_t kept = 0;
        // The bytes each segment already holds on disk, which a resume of the same plan need not
        // fetch again.
        for (const auto& seg : events.finalSegments) kept += seg.downloaded;
        return kept;
    }

    TestEnv env;
    TempFolder web, work;
    DevServer server;
    std::string source, savePath;
    Events events;
};

TEST_F(DownloadFileTest, RangesArriveAndReplaceAnOldFile) {
    source = randomBytes(100000, 5);
    writeFile(web.file("f.bin"), source);
    // An old file twice the new size shows that the result is cut to the source's length rather
    // than written over in place.
    writeFile(savePath, std::string(200000, 'o'));  // replaced, not appended to
    startDownload(10);
    run();
    EXPECT_EQ(events.list.back(), kDownloadFileCompleted);
    EXPECT_EQ(finalEvents(), 1u);
    EXPECT_TRUE(readFile(savePath) == source);
    EXPECT_EQ(events.digest, sourceMd5());
    EXPECT_FALSE(anyPieceLeft());
    // Progress totals never go down and never pass the file size.
    EXPECT_TRUE(std::is_sorted(events.totals.begin(), events.totals.end()));
    for (uint64_t t : events.totals) EXPECT_LE(t, source.size());

    auto ranges = server.ranges("/f.bin");
    std::set<std::string> seen(ranges.begin(), ranges.end());
    std::set<std::string> expected;
    // Ten ranges of 10000 bytes; i = 3 gives bytes=30000-39999.
    for (int i = 0; i < 10; ++i)
        expected.insert("bytes=" + std::to_string(i * 10000) + "-" + std::to_string(i * 10000 + 9999));
    // Retries may ask for a range again, so the count is compared with expectedRequests, while the
    // set must hold every range.
    EXPECT_EQ(ranges.size(), expectedRequests());
    EXPECT_EQ(seen, expected);
}

TEST_F(DownloadFileTest, ARunOfTheSamePlanFetchesOnlyWhatIsMissing) {
    // The digest given is not the file's own; here it only has to be the same for both runs.
    const uint64_t kept = leaveAnInterruptedDownload("ABCDEF0123456789ABCDEF0123456789");
    const std::vector<DownloadSegment> before = events.finalSegments;
    ASSERT_EQ(before.size(), 10u);
    // The plan on disk holds one count per segment.
    EXPECT_EQ(DownloadFile::recordedCounts(savePath).size(), 10u);

    startDownload(10, "/f.bin", "abcdef0123456789abcdef0123456789");  // the same digest in other letters
    run();
    ASSERT_EQ(events.list.back(), kDownloadFileCompleted);
    EXPECT_TRUE(readFile(savePath) == source);
    // Bytes kept from the first run went into the digest too.
    EXPECT_EQ(events.digest, sourceMd5());
    EXPECT_FALSE(anyPieceLeft());

    std::set<std::string> missing;
    // A segment starts at end + 1 - length and resumes after what it holds: segment 3 (end 39999,
    // length 10000) holding 4000 bytes asks for bytes=34000-39999.
    for (const auto& seg : before)
        if (seg.downloaded < seg.length)
            missing.insert("bytes=" + std::to_string(seg.end + 1 - seg.length + seg.downloaded) + "-" +
                           std::to_string(seg.end));
    auto ranges = server.ranges("/f.bin");
    EXPECT_EQ(std::set<std::string>(ranges.begin(), ranges.end()), missing);
    EXPECT_EQ(ranges.size(), missing.size());
    // The server sends exactly the bytes the first run lacked.
    EXPECT_EQ(server.bytesSent("/f.bin"), source.size() - kept);
}

TEST_F(DownloadFileTest, AnotherPlanStartsOver) {
    struct Row {
        const char* what;
        unsigned segments;
        std::string md5;
    };
    // A different segment count or a different digest makes the leftovers unusable: every range is
    // asked from its start and the whole file is sent again.
    for (const Row& row : {Row{"another range count", 4, ""}, Row{"another archive", 10, "0123"}}) {
        SCOPED_TRACE(row.what);
        // Each row first leaves a fresh interrupted download with no digest, so the second run
        // differs from it in one way only.
        ASSERT_GT(leaveAnInterruptedDownload(""), 0u);
        startDownload(row.segments, "/f.bin", row.md5);
        run();
        ASSERT_EQ(events.list.back(), kDownloadFileCompleted);
        EXPECT_TRUE(readFile(savePath) == source);
        EXPECT_EQ(events.digest, sourceMd5());
        auto ranges = server.ranges("/f.bin");
        EXPECT_EQ(ranges.size(), row.segments);
        EXPECT_EQ(server.bytesSent("/f.bin"), source.size());
        // The finished file is removed before the next row's first run.
        std::filesystem::remove(savePath);
    }
}

TEST_F(DownloadFileTest, WholeFileAnswerCountsForASingleRange) {
    // The single range 0-999 is answered with a whole-file 200, which must count as that range.
    ASSERT_TRUE(server.addFault(R"({"path":"/f.bin","ignore_range":true})"));
    startDownload(1);
    run();
    EXPECT_EQ(events.list.back(), kDownloadFileCompleted);
    EXPECT_TRUE(readFile(savePath) == source);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].status, 200);
}

TEST_F(DownloadFileTest, RangeFailingFourTimesStillCompletes) {
    // With 1000 bytes in 10 segments the rule matches only bytes=300-399; four failures and then a
    // success keep the task alive.
    ASSERT_TRUE(server.addFault(R"({"path":"/f.bin","range":"bytes=300-","status":500,"times":4})"));
    startDownload(10);
    run();
    EXPECT_EQ(events.list.back(), kDownloadFileCompleted);
    EXPECT_EQ(finalEvents(), 1u);
    EXPECT_TRUE(readFile(savePath) == source);
    ASSERT_EQ(events.finalSegments.size(), 10u);
    EXPECT_EQ(events.finalSegments[3].retries, 4);
    EXPECT_EQ(events.finalSegments[2].retries, 0);
    auto ranges = server.ranges("/f.bin");
    // Four failed requests plus the successful one.
    EXPECT_EQ(std::count(ranges.begin(), ranges.end(), "bytes=300-399"), 5);
}

TEST_F(DownloadFileTest, FifthFailureGivesOneFailedEventAndNothingAfter) {
    // Segment 6 fails five times, which ends the task; the rate rule matches bytes=0-99 and keeps
    // segment 0 transferring when that happens.
    ASSERT_TRUE(server.addFault(R"([{"path":"/f.bin","range":"bytes=600-","status":503,"times":5},
                                     {"path":"/f.bin","range":"bytes=0-","rate":40}])"));
    // A tick before starting lets the scheduler settle, so idle is its size without this download.
    Scheduler::instance()->tick(0.03f);
    size_t idle = Scheduler::instance()->size();
    startDownload(10);
    ASSERT_TRUE(pumpUntil([&] { return events.final; }));
    // The slow range was stopped before the event, so no transfer can touch a piece any more; what it
    // had received stays for a later resume.
    Scheduler::instance()->tick(0.03f);
    // Nothing the task scheduled is left once the failed event has fired.
    EXPECT_EQ(Scheduler::instance()->size(), idle);
    EXPECT_TRUE(std::filesystem::exists(DownloadFile::partPath(savePath)));
    EXPECT_TRUE(std::filesystem::exists(DownloadFile::planPath(savePath)));
    run();
    // A range that keeps failing gives the Retry kind, and no file at savePath.
    EXPECT_EQ(events.list.back(), kDownloadFileFailed);
    EXPECT_EQ(finalEvents(), 1u);
    EXPECT_FALSE(std::filesystem::exists(savePath));
    ASSERT_EQ(events.finalSegments.size(), 10u);
    EXPECT_EQ(events.finalSegments[6].retries, 5);
    EXPECT_EQ(events.outcome.kind, FailureKind::Retry);
    auto ranges = server.ranges("/f.bin");
    EXPECT_EQ(std::count(ranges.begin(), ranges.end(), "bytes=600-699"), 5);
}

TEST_F(DownloadFileTest, ABrokenRangeResumesAfterWhatItBrought) {
    // Every attempt brings ten bytes before the line drops: none counts against the range's attempts.
    ASSERT_TRUE(server.addFault(R"({"path":"/f.bin","range":"bytes=6","reset_after":10,"times":8})"));
    startDownload(10);
    run();
    ASSERT_EQ(events.list.back(), kDownloadFileCompleted);
    EXPECT_TRUE(readFile(savePath) == source);
    auto ranges = server.ranges("/f.bin");
    // Each resume starts exactly where the last attempt stopped and is asked once: 600, 610, up to
    // 680.
    for (int i = 0; i <= 8; ++i) {
        const std::string resumed = "bytes=" + std::to_string(600 + 10 * i) + "-699";
        EXPECT_EQ(std::count(ranges.begin(), ranges.end(), resumed), 1) << resumed;
    }
}

TEST_F(DownloadFileTest, EveryRangeFailingStillGivesOneFailedEvent) {
    // Every range of a missing file gets 404.
    startDownload(3, "/missing.bin");
    run();
    EXPECT_EQ(events.list.back(), kDownloadFileFailed);
    EXPECT_EQ(finalEvents(), 1u);
    EXPECT_FALSE(std::filesystem::exists(savePath));
}

TEST_F(DownloadFileTest, AnAnswerThatWillNotChangeEndsTheTaskAfterOneRequest) {
    // Answers a repeated request would not change: client error statuses, and a body shorter than
    // its range, which counts as a wrong range.
    struct Row {
        const char* fault;
        Reason reason;
    } rows[] = {
        {R"("status":404)", Reason::HttpStatus},  {R"("status":403)", Reason::HttpStatus},
        {R"("status":410)", Reason::HttpStatus},  {R"("status":416)", Reason::HttpStatus},
        {R"("short_by":30)", Reason::WrongRange},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        ASSERT_TRUE(server.clearFaults());
        ASSERT_TRUE(server.clearRequests());
        // The previous row's pieces are removed so each row starts a new plan instead of resuming.
        std::filesystem::remove(DownloadFile::partPath(savePath));
        std::filesystem::remove(DownloadFile::planPath(savePath));
        // The fault's key is spliced into a rule that matches segment 5 only.
        ASSERT_TRUE(
            server.addFault(std::string(R"({"path":"/f.bin","range":"bytes=500-",)") + row.fault + "}"));
        startDownload(10);
        run();
        EXPECT_EQ(events.list.back(), kDownloadFileFailed);
        EXPECT_EQ(events.outcome.kind, FailureKind::NextServer);
        EXPECT_EQ(events.outcome.reason, row.reason);
        auto ranges = server.ranges("/f.bin");
        // Segment 5 was asked once and never retried; other ranges may be stopped before they
        // start, hence at most 10 requests.
        EXPECT_EQ(std::count(ranges.begin(), ranges.end(), "bytes=500-599"), 1);
        EXPECT_LE(ranges.size(), 10u);
    }
}

TEST_F(DownloadFileTest, PassingErrorsAreRetriedAfterAPause) {
    // Two 503s for segment 5 and one 500 for segment 8; both recover within their attempts.
    ASSERT_TRUE(server.addFault(R"([{"path":"/f.bin","range":"bytes=500-","status":503,"times":2},
                                     {"path":"/f.bin","range":"bytes=800-","status":500,"times":1}])"));
    startDownload(10);
    run();
    ASSERT_EQ(events.list.back(), kDownloadFileCompleted);
    EXPECT_TRUE(readFile(savePath) == source);
    ASSERT_EQ(events.finalSegments.size(), 10u);
    EXPECT_EQ(events.finalSegments[5].retries, 2);
    EXPECT_EQ(events.finalSegments[8].retries, 1);
    auto ranges = server.ranges("/f.bin");
    // Two failures and then the success.
    EXPECT_EQ(std::count(ranges.begin(), ranges.end(), "bytes=500-599"), 3);
}

TEST_F(DownloadFileTest, ServerIgnoringRangesGivesOneWholeTransfer) {
    source = randomBytes(100000, 4);
    writeFile(web.file("f.bin"), source);
    // Every answer is the whole 100000-byte file, whatever range is asked.
    ASSERT_TRUE(server.addFault(R"({"path":"/f.bin","ignore_range":true})"));
    startDownload(10);
    run();
    ASSERT_EQ(events.list.back(), kDownloadFileCompleted);
    EXPECT_TRUE(readFile(savePath) == source);
    EXPECT_EQ(events.digest, sourceMd5());
    // Every range stopped at its answer's head and was never tried again; the file came once.
    auto ranges = server.ranges("/f.bin");
    // Exactly one request asks for the whole file as a single range.
    EXPECT_EQ(std::count(ranges.begin(), ranges.end(), "bytes=0-99999"), 1);
    for (int i = 0; i < 10; ++i) {
        std::string range = "bytes=" + std::to_string(i * 10000) + "-" + std::to_string(i * 10000 + 9999);
        EXPECT_LE(std::count(ranges.begin(), ranges.end(), range), 1) << range;
    }
    // At most the ten segment ranges plus that whole-file request.
    EXPECT_LE(ranges.size(), 11u);
    // Stopping at a whole-file answer counts as no retry.
    for (const auto& seg : events.finalSegments) EXPECT_EQ(seg.retries, 0);
}

TEST_F(DownloadFileTest, AFileThatCannotBeStoredIsNotFetched) {
    source = randomBytes(100000, 9);
    writeFile(web.file("f.bin"), source);
    struct Row {
        const char* what;
        std::string path;
        unsigned long long sizeLimit;  // 0: none
        Reason reason;
    };
    // The limit plays a file too large for its file system; Windows has no such limit, only the first row.
    std::vector<Row> rows{{"missing folder", work.file("no/such/folder/game.zip"), 0, Reason::FileError}};
#ifndef _WIN32
    // 50000 is half the 100000-byte file, so the file cannot reach its size under this limit.
    rows.push_back({"file size limit", work.file("game.zip"), 50000, Reason::FileError});
    // A file system too small for the file: the space cannot be reserved, which is no damaged file.
    const std::string small = work.file("small");
    std::filesystem::create_directories(small);
    struct Unmount {
        std::string point;
        bool mounted = false;
        // Detaches the mount when the test leaves, also through an ASSERT that returns early.
        ~Unmount() {
            if (mounted) ::umount2(point.c_str(), MNT_DETACH);
        }
    } unmount{small};
    // Only root can mount tmpfs; 64k is below the 100000-byte file, and the row is added only when
    // the mount worked.
    unmount.mounted = ::geteuid() == 0 && ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") == 0;
    if (unmount.mounted) rows.push_back({"full file system", small + "/game.zip", 0, Reason::DiskFull});
#endif
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        savePath = row.path;
#ifndef _WIN32
        struct sigaction ignore {
        }, previousAction{};
        ignore.sa_handler = SIG_IGN;
        // Without ignoring SIGXFSZ, writing past the size limit would kill the test process;
        // ignored, the write fails with an error instead.
        sigaction(SIGXFSZ, &ignore, &previousAction);
        rlimit previous{};
        getrlimit(RLIMIT_FSIZE, &previous);
        rlimit limited = previous;
        // The soft limit cannot go above the hard one; a row without a limit keeps the previous
        // values.
        if (row.sizeLimit) limited.rlim_cur = std::min(static_cast<rlim_t>(row.sizeLimit), previous.rlim_max);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
#endif
        startDownload(10);
        // No ASSERT here, so the limit and the signal action below are always restored before
        // anything can return.
        pumpUntil([&] { return events.final; });
#ifndef _WIN32
        setrlimit(RLIMIT_FSIZE, &previous);
        sigaction(SIGXFSZ, &previousAction, nullptr);
#endif
        // run comes only after restoring, since its ASSERT may leave the test.
        run();
        // The failure is the only event: no progress came, since nothing was fetched.
        EXPECT_EQ(events.list, std::vector<unsigned>{kDownloadFileFailed});
        EXPECT_EQ(events.outcome.kind, FailureKind::GiveUp);
        EXPECT_EQ(events.outcome.reason, row.reason);
        EXPECT_FALSE(std::filesystem::exists(savePath));
        // The file is judged before any request, so the server is never asked.
        EXPECT_EQ(server.requestCount("/f.bin"), 0);
    }
}

TEST_F(DownloadFileTest, LeftoversAtTheDownloadsOwnNamesAreClearedNeverFollowed) {
    namespace fs = std::filesystem;
    // A log file name is configured so the removal messages can be read back.
    ASSERT_TRUE(env.writeConfig(R"({"log_name": "l.log"})"));
    ASSERT_TRUE(env.loadConfig());
    const std::string victim = work.file("victim.txt");
    struct Row {
        const char* what;
        std::string path;
        bool folder;  // else a link to the victim
    };
    std::vector<Row> rows{{"folder at .part", DownloadFile::partPath(savePath), true},
                          {"folder at .plan", DownloadFile::planPath(savePath), true}};
#ifndef _WIN32
    rows.push_back({"link at .part", DownloadFile::partPath(savePath), false});
    rows.push_back({"link at .plan", DownloadFile::planPath(savePath), false});
#endif
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The victim is rewritten for each row, so a write through a link would show.
        writeFile(victim, "keep me");
        fs::remove_all(row.path);
        if (row.folder) {
            // A folder with content, and on POSIX a link inside it, must be removed without
            // touching the victim.
            fs::create_directories(row.path + "/inner");
            writeFile(row.path + "/inner/f", "x");
#ifndef _WIN32
            fs::create_symlink(victim, row.path + "/inner/link");
#endif
        } else {
            fs::create_symlink(victim, row.path);
        }
        // Each row starts without a finished file.
        fs::remove(savePath);
        startDownload(4);
        run();
        EXPECT_EQ(events.list.back(), kDownloadFileCompleted);
        EXPECT_TRUE(readFile(savePath) == source);
        EXPECT_EQ(readFile(victim), "keep me");
        EXPECT_FALSE(anyPieceLeft());
        // The log names the removed path and whether it was a folder or a link.
        EXPECT_NE(
            env.readFile("l.log").find("removed " + row.path + " (a " + (row.folder ? "folder" : "link")),
            std::string::npos)
            << env.readFile("l.log");
    }
}

#ifndef _WIN32
TEST_F(DownloadFileTest, ALeftoverThatCannotBeRemovedIsNamedWithTheReason) {
    ASSERT_TRUE(env.writeConfig(R"({"log_name": "l.log"})"));
    ASSERT_TRUE(env.loadConfig());
    const std::string part = DownloadFile::partPath(savePath);
    writeFile(part, "stuck");
    // An immutable .part can be neither opened for writing nor removed, even by root; where the
    // flag cannot be set the test is skipped.
    if (std::system(("chattr +i '" + part + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot make a file immutable here (needs root and a file system that has the flag)";
    startDownload(4);
    run();
    // The flag is cleared so the temporary folder can be removed afterwards.
    std::system(("chattr -i '" + part + "'").c_str());
    EXPECT_EQ(events.list, std::vector<unsigned>{kDownloadFileFailed});
    EXPECT_EQ(server.requestCount("/f.bin"), 0);
    // The log gives both failures, each with its system reason.
    EXPECT_NE(
        env.readFile("l.log").find(part + " is in the way (cannot be opened: Operation not permitted) and "
                                          "cannot be removed: Operation not permitted"),
        std::string::npos)
        << env.readFile("l.log");
}
#endif

TEST_F(DownloadFileTest, EmptyFileCompletesAtOnce) {
    source.clear();
    writeFile(savePath, "old");
    startDownload(10);
    // The file is empty, so the task completes inside start, before any tick: the completed event
    // is already recorded.
    EXPECT_EQ(events.list, std::vector<unsigned>{kDownloadFileCompleted});
    EXPECT_TRUE(std::filesystem::exists(savePath));
    // The old three-byte file is cut to zero bytes.
    EXPECT_EQ(std::filesystem::file_size(savePath), 0u);
    EXPECT_EQ(server.requestCount("/f.bin"), 0);
}

}  // namespace
}  // namespace veltrano::test
