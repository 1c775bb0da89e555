// The loopback server every networking and update test relies on.

#include <gtest/gtest.h>

#include "NetTestSupport.h"
#include "support/DevServer.h"
#include "support/Nginx.h"

namespace veltrano::test {
namespace {

// One part of a multipart/byteranges answer: the two part headers the tests check, and the bytes
// between the part's blank line and the CRLF before the next delimiter.
struct Part {
    std::string contentType, contentRange, body;
};

// Status, Content-Type and raw body of one answer, read straight from libcurl so that a multipart
// body arrives unparsed, together with the type that names its boundary.
struct Answer {
    long status = 0;
    std::string contentType, body;
};

// Performs one GET with the given Range value and collects the whole body; a failed transfer is
// reported as a test failure tagged with the range, and the status and type are still read.
Answer fetchAnswer(const std::string& url, const std::string& range) {
    Answer out;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    // libcurl adds the bytes= unit itself, so "0-9,20-29" goes out as Range: bytes=0-9,20-29.
    curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
            static_cast<std::string*>(u)->append(d, s * n);
            return s * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK) << range;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    const char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    // The pointer stays null when the answer had no Content-Type, and contentType is then left
    // empty.
    if (type) out.contentType = type;
    curl_easy_cleanup(curl);
    return out;
}

// A multipart/byteranges body split at the boundary its Content-Type names; empty when the body
// does not follow the format (a missing delimiter, a part without its blank line, no close).
std::vector<Part> parseMultipart(const std::string& contentType, const std::string& body) {
    const std::string key = "boundary=";
    size_t at = contentType.find(key);
    // The type must both start with multipart/byteranges; and name a boundary, otherwise the body
    // is not parsed at all; the boundary is taken up to the end of the type.
    if (contentType.rfind("multipart/byteranges;", 0) != 0 || at == std::string::npos) return {};
    const std::string delimiter = "--" + contentType.substr(at + key.size());
    std::vector<Part> parts;
    // The first delimiter may follow a preamble, and then comes with its CRLF.
    size_t pos = body.rfind(delimiter, 0) == 0 ? 0 : body.find("\r\n" + delimiter);
    // Moves pos just past the first delimiter; when the delimiter was found behind a CRLF,
    // searching again from pos lands two bytes later, on the delimiter itself.
    if (pos != std::string::npos) pos = body.find(delimiter, pos) + delimiter.size();
    while (pos != std::string::npos) {
        // The close is --CRLF and must be the last bytes of the body; this is the only return that
        // yields parts, so a body without its close gives none.
        if (body.compare(pos, 4, "--\r\n") == 0 && pos + 4 == body.size()) return parts;
        // After an inner delimiter a CRLF must follow, opening the part's headers; anything else
        // ends the loop and the body counts as malformed.
        if (body.compare(pos, 2, "\r\n") != 0) break;
        size_t blank = body.find("\r\n\r\n", pos);
        size_t next = body.find("\r\n" + delimiter, pos);
        // A part needs its blank line before the next delimiter; a blank line found only beyond
        // that delimiter belongs to a later part, so next < blank rejects the body.
        if (blank == std::string::npos || next == std::string::npos || next < blank) break;
        Part part;
        // The last header's CRLF is the first half of the blank line, so header lines run up to
        // blank + 2; a part with no headers has blank == pos and skips the loop.
        for (size_t line = pos + 2; line < blank + 2;) {
            size_t end = body.find("\r\n", line);
            std::string header = body.substr(line, end - line);
            if (header.rfind("Content-Type: ", 0) == 0) part.contentType = header.substr(14);
            if (header.rfind("Content-Range: ", 0) == 0) part.contentRange = header.substr(15);
            line = end + 2;
        }
        // The body lies between the blank line and the CRLF before the next delimiter: blank at 40
        // and next at 54 give the 10 bytes at 44 to 53.
        part.body = body.substr(blank + 4, next - blank - 4);
        parts.push_back(part);
        // Skips the CRLF and the delimiter, so the next round sees either CRLF (another part) or
        // --CRLF (the close).
        pos = next + 2 + delimiter.size();
    }
    return {};
}

// One case of the range table, checked against both the devserver and nginx; parts lists each
// expected part of a multipart answer in order.
struct RangeRow {
    const char* faults;  // rules for this row only ("" for none)
    const char* range;
    long status;
    std::vector<std::pair<size_t, size_t>> parts;  // first and last byte; none: one body
    const char* contentRange;                      // of a single-part 206 or a 416
};

// Against a file of 1000 bytes.
const RangeRow kRangeRows[] = {
    {"", "0-9,100-149,-5", 206, {{0, 9}, {100, 149}, {995, 999}}, ""},
    {"", "0-9, 20-29", 206, {{0, 9}, {20, 29}}, ""},
    // Overlaps are served as asked while they add up to no more than the file.
    {"", "0-99,50-149", 206, {{0, 99}, {50, 149}}, ""},
    {"", "0-599,500-999", 200, {}, ""},
    // Ranges past the end are dropped; one range left is a plain 206.
    {"", "0-9,2000-3000", 206, {}, "bytes 0-9/1000"},
    {"", "2000-3000,1000-,-0", 416, {}, "bytes */1000"},
    {R"({"multirange":false})", "0-9,100-149", 200, {}, ""},
    {R"({"multirange":false})", "100-149", 206, {}, "bytes 100-149/1000"},
    {R"({"ignore_range":true})", "0-9,100-149", 200, {}, ""},
};

// Fetches the row's ranges of the 1000 bytes of data at url and checks the answer; the bytes of
// the file a multipart answer carried are added to fileBytes.
void expectRangeAnswer(const std::string& url, const RangeRow& row, const std::string& data,
                       uint64_t* fileBytes) {
    // Two requests per row: this one sees the raw status and multipart body, while the fetch
    // helper below reports Content-Range.
    Answer answer = fetchAnswer(url, row.range);
    EXPECT_EQ(answer.status, row.status);
    Fetched plain = fetch(url, row.range);
    EXPECT_EQ(plain.contentRange, row.contentRange);
    // Without parts only a 200 body is compared with the file; a single-part 206 or a 416 is
    // judged by its status and Content-Range alone.
    if (row.parts.empty()) {
        if (row.status == 200) {
            EXPECT_EQ(answer.body, data);
        }
        return;
    }
    std::vector<Part> parts = parseMultipart(answer.contentType, answer.body);
    // On a count mismatch the ASSERT leaves the function, so the loop below never indexes past
    // either list; the message shows the raw answer.
    ASSERT_EQ(parts.size(), row.parts.size()) << answer.contentType << "\n" << answer.body;
    for (size_t i = 0; i < parts.size(); ++i) {
        auto [first, last] = row.parts[i];
        EXPECT_EQ(parts[i].contentType, "application/octet-stream");
        EXPECT_EQ(parts[i].contentRange,
                  "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/1000");
        // Each part must hold exactly its inclusive range: {100, 149} is 50 bytes from offset 100,
        // and those 50 are added to fileBytes.
        EXPECT_EQ(parts[i].body, data.substr(first, last - first + 1));
        *fileBytes += last - first + 1;
    }
}

class DevServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The range table and the checks below assume this file is exactly 1000 bytes.
        data = randomBytes(1000);
        writeFile(folder.file("f.bin"), data);
        // f.bin is written before the server starts, so it is already there for the first request.
        ASSERT_TRUE(server.start({.root = folder.path()})) << server.error();
    }
    TempFolder folder;
    DevServer server;
    std::string data;
};

TEST_F(DevServerTest, ServesFilesAndByteRanges) {
    Fetched whole = fetch(server.url("/f.bin"));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, data);

    Fetched mid = fetch(server.url("/f.bin"), "140-199");
    EXPECT_EQ(mid.status, 206);
    EXPECT_EQ(mid.contentRange, "bytes 140-199/1000");
    EXPECT_EQ(mid.body, data.substr(140, 60));

    Fetched open = fetch(server.url("/f.bin"), "990-");
    EXPECT_EQ(open.contentRange, "bytes 990-999/1000");
    EXPECT_EQ(open.body, data.substr(990));

    Fetched suffix = fetch(server.url("/f.bin"), "-5");
    EXPECT_EQ(suffix.body, data.substr(995));

    // The end 5000 is clamped to the last byte, 999.
    Fetched clamped = fetch(server.url("/f.bin"), "900-5000");
    EXPECT_EQ(clamped.contentRange, "bytes 900-999/1000");

    // Byte 1000 is one past the last byte (999), so no part of the range can be served.
    EXPECT_EQ(fetch(server.url("/f.bin"), "1000-1100").status, 416);
    EXPECT_EQ(fetch(server.url("/missing.bin")).status, 404);
    // Escaping the root would reach this very file through its parent folder.
    std::string name = folder.path().substr(folder.path().rfind('/') + 1);
    EXPECT_EQ(fetch(server.url("/%2e%2e/" + name + "/f.bin")).status, 404);

    std::vector<std::string> ranges = server.ranges("/f.bin");
    // The six fetches of /f.bin above, in order: the first sent no Range header and so leaves an
    // empty entry.
    ASSERT_EQ(ranges.size(), 6u);
    EXPECT_EQ(ranges[0], "");
    EXPECT_EQ(ranges[1], "bytes=140-199");
}

TEST_F(DevServerTest, AnswersSeveralRangesAsMultipartByteranges) {
    for (const RangeRow& row : kRangeRows) {
        SCOPED_TRACE(row.range);
        // Faults and requests are cleared for each row, so one row's rules never reach the next
        // and bytesSent covers only this row's two fetches.
        ASSERT_TRUE(server.clearFaults());
        // An empty faults string means the row needs no rule.
        if (*row.faults) {
            ASSERT_TRUE(server.addFault(row.faults));
        }
        ASSERT_TRUE(server.clearRequests());
        uint64_t fileBytes = 0;
        expectRangeAnswer(server.url("/f.bin"), row, data, &fileBytes);
        // Two fetches of the same ranges; the part headers are not counted.
        if (!row.parts.empty()) {
            // For the first row fileBytes is 10 + 50 + 5 = 65, so the server must have sent 130
            // range bytes.
            EXPECT_EQ(server.bytesSent("/f.bin"), 2 * fileBytes);
        }
    }
}

// The server the launcher meets answers the same ranges in the same way.
TEST(DevServerLikeNginx, AnswersRangesAsNginxDoes) {
#ifdef _WIN32
    GTEST_SKIP() << "nginx is a Linux program, which a Windows test cannot start";
#endif
    // An empty executable path means no nginx was found, and the test is skipped rather than
    // failed.
    if (Nginx::executable().empty()) GTEST_SKIP() << "nginx is not installed";
    TempFolder web, work;
    const std::string data = randomBytes(1000);
    writeFile(web.file("f.bin"), data);
    Nginx nginx;
    ASSERT_TRUE(nginx.start(web.path(), work.path())) << nginx.error();
    for (const RangeRow& row : kRangeRows) {
        // Fault rules are understood only by the devserver, so rows that need one are left out
        // here, and no byte count is checked.
        if (*row.faults) continue;
        SCOPED_TRACE(row.range);
        uint64_t fileBytes = 0;
        expectRangeAnswer(nginx.url("/f.bin"), row, data, &fileBytes);
    }
}

TEST_F(DevServerTest, StatusFaultsApplyToTheFirstRequestsOnly) {
    // times limits the rule to its first two matching requests; the third one gets the file.
    ASSERT_TRUE(server.addFault(R"({"path":"/f.bin","status":503,"times":2})")) << server.error();
    EXPECT_EQ(fetch(server.url("/f.bin")).status, 503);
    EXPECT_EQ(fetch(server.url("/f.bin")).status, 503);
    EXPECT_EQ(fetch(server.url("/f.bin")).status, 200);
    // The count includes the faulted requests: 2 failed plus 1 served.
    EXPECT_EQ(server.requestCount("/f.bin"), 3);

    // A rule can single out one range of a file.
    ASSERT_TRUE(server.addFault(R"({"path":"/f.bin","range":"bytes=100-","status":500})"));
    EXPECT_EQ(fetch(server.url("/f.bin"), "0-99").status, 206);
    EXPECT_EQ(fetch(server.url("/f.bin"), "100-199").status, 500);
    ASSERT_TRUE(server.clearFaults());
    EXPECT_EQ(fetch(server.url("/f.bin"), "100-199").status, 206);
}

TEST_F(DevServerTest, BodyFaults) {
    // Each rule is used once, and the requests below meet them in the listed order: whole file, a
    // body 10 bytes short, then a reset after 300 bytes.
    ASSERT_TRUE(server.addFault(R"([{"path":"/f.bin","ignore_range":true,"times":1},
                                     {"path":"/f.bin","short_by":10,"times":1},
                                     {"path":"/f.bin","reset_after":300,"times":1}])"));
    Fetched ignored = fetch(server.url("/f.bin"), "100-199");
    EXPECT_EQ(ignored.status, 200);
    EXPECT_EQ(ignored.body, data);

    // Looks complete to the client: only the length tells.
    Fetched cut = fetch(server.url("/f.bin"), "100-199");
    EXPECT_EQ(cut.result, CURLE_OK);
    EXPECT_EQ(cut.status, 206);
    // 100 - 10 = 90, the first 90 bytes of the range.
    EXPECT_EQ(cut.body, data.substr(100, 90));

    Fetched reset = fetch(server.url("/f.bin"));
    // The broken connection fails the transfer, yet the 300 bytes sent before it stay in the body.
    EXPECT_NE(reset.result, CURLE_OK);
    EXPECT_EQ(reset.body, data.substr(0, 300));

    // All three one-time rules are used up, so the fourth request gets the file unchanged.
    EXPECT_EQ(fetch(server.url("/f.bin")).body, data);
}

TEST_F(DevServerTest, RedirectsAndRateLimitedBodiesArriveWhole) {
    ASSERT_TRUE(server.addFault(R"({"path":"/old","redirect":"/f.bin"})"));
    // The body is sent slowly and after a delay, yet must still arrive complete.
    ASSERT_TRUE(server.addFault(R"({"path":"/f.bin","rate":20000,"delay_ms":50})"));
    Fetched moved = fetch(server.url("/old"));
    EXPECT_EQ(moved.status, 301);
    Fetched slow = fetch(server.url("/f.bin"), "0-499");
    EXPECT_EQ(slow.body, data.substr(0, 500));
}

TEST_F(DevServerTest, CollectsFormPostsAndRejectsBadRules) {
    CURL* curl = curl_easy_init();
    std::string url = server.url("/report");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Percent escapes, a plus, an empty value and a trailing separator exercise the server's form
    // decoding.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "b=x%20y&a=1&e=&c=%26%3D+&");
    std::string answer;
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
            static_cast<std::string*>(u)->append(d, s * n);
            return s * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    curl_easy_cleanup(curl);
    EXPECT_EQ(answer, "ok");

    auto reports = server.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].path, "/report");
    EXPECT_EQ(reports[0].body, "b=x%20y&a=1&e=&c=%26%3D+&");
    // %20 and + both become a space, %26 and %3D become & and =; e= keeps an empty value, the
    // trailing & adds no field, and the map is ordered by key.
    std::map<std::string, std::string> expected = {{"a", "1"}, {"b", "x y"}, {"c", "&= "}, {"e", ""}};
    EXPECT_EQ(reports[0].fields, expected);
    ASSERT_TRUE(server.clearReports());
    EXPECT_TRUE(server.reports().empty());

    // A rule that is not JSON, or that names an unknown key such as stauts, is refused; the fetch
    // after them shows neither took effect.
    EXPECT_FALSE(server.addFault("{not json"));
    EXPECT_FALSE(server.addFault(R"({"path":"/f.bin","stauts":500})"));
    EXPECT_EQ(fetch(server.url("/f.bin")).status, 200);
}

}  // namespace
}  // namespace veltrano::test
