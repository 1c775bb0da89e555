/*
 * Implements the fixture's helpers: a devserver rooted at <root>/www, reading and writing files
 * there, building a sample game folder, and running veltrano-pack and veltrano-update as child
 * processes with their output captured in files. SetUp must run first, because wwwPath,
 * writeConfig and runUpdate rely on the server's root and URL. pack writes the archive and also
 * rewrites www/version.json, which packedMd5 and packedSize read back. forgetInstalledIndex and
 * keptIndexPath work on the files named "installed-…" in a download folder.
 */
#include "UpdateFixture.h"

#include <rapidjson/document.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/Desktop.h"
#include "support/TestUtil.h"

namespace veltrano::test {

void UpdateFixture::SetUp() {
    // create_directories returns false when the folder already exists, so this requires a fresh
    // environment root for each test.
    ASSERT_TRUE(std::filesystem::create_directories(env.root() + "/www"));
    ASSERT_TRUE(server.start({.root = env.root() + "/www"})) << server.error();
}

bool UpdateFixture::writeWww(const std::string& relative, const std::string& bytes) const {
    std::filesystem::path p = wwwPath(relative);
    std::error_code ec;
    // Parent folders are created as needed, so nested paths such as "a/game.zip" work. A failure
    // here shows up as a failed write below.
    std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
    // The result is the stream state after flushing, so a file that could not be opened or written
    // yields false.
    return static_cast<bool>(out.flush());
}

std::string UpdateFixture::readAbsolute(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened gives an empty string rather than a failure.
    s << in.rdbuf();
    return s.str();
}

void UpdateFixture::makeGameFolder(const std::string& folder) {
    std::string base = env.root() + "/" + folder + "/";
    std::filesystem::create_directories(base + "bin");
    std::filesystem::create_directories(base + "data/maps");
    // run.sh writes each argument it receives on its own line into args.txt beside itself. The
    // login test reads that file.
    std::ofstream(base + "run.sh") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.txt\"\n";
    // Mode 0755 makes run.sh executable, and the first-install test checks that the owner's
    // execute bit survives packing and extraction.
    std::filesystem::permissions(base + "run.sh", std::filesystem::perms(0755));
    std::string blob;
    // Fills 200000 bytes from a multiplicative pattern, so world.bin is large and not made of one
    // repeated byte.
    for (int i = 0; i < 200000; ++i) blob += static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(base + "data/maps/world.bin", std::ios::binary) << blob;
    std::ofstream(base + "data/readme.txt") << "hello";
    std::ofstream(base + "bin/tool.dat") << std::string(5000, 'z');
}

std::string UpdateFixture::pack(const std::string& version, const std::vector<std::string>& extra,
                                const std::string& folder, const std::string& outDir) {
    std::string out = wwwPath(outDir);
    std::filesystem::create_directories(out);
    // The manifest always goes to www/version.json, whatever outDir is.
    std::vector<std::string> argv{VELTRANO_PACK_PATH,
                                  "--game",
                                  env.root() + "/" + folder,
                                  "--version",
                                  version,
                                  "--out-dir",
                                  out,
                                  "--manifest",
                                  wwwPath("version.json")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string outFile = env.root() + "/pack.out";
    // The child's output goes to pack.out. The parent closes its copy of the descriptor right
    // after spawning.
    const int fd = createOutputFile(outFile);
    std::string error;
    const ChildId child = spawnChild(argv, fd, &error);
    closeFile(fd);
    // The check is non-fatal, so a failed pack is reported while the caller goes on with the
    // output it got.
    EXPECT_TRUE(child > 0 && waitChild(child) == 0) << error << readAbsolute(outFile);
    return readAbsolute(outFile);
}

std::string UpdateFixture::packedMd5() const {
    rapidjson::Document doc;
    std::string text = readAbsolute(wwwPath("version.json"));
    doc.Parse(text.c_str());
    // Reads the md5 of the entry keyed by the top-level "version". packedSize below reads that
    // entry's size the same way.
    return doc["games"][doc["version"].GetString()]["md5"].GetString();
}

long long UpdateFixture::packedSize() const {
    rapidjson::Document doc;
    std::string text = readAbsolute(wwwPath("version.json"));
    doc.Parse(text.c_str());
    return doc["games"][doc["version"].GetString()]["size"].GetInt64();
}

void UpdateFixture::writeConfig(const std::string& verUrl, const std::string& verSrcUrl,
                                const std::string& gameUrl, const std::string& gameSrcUrl,
                                const std::string& gameDir, const std::string& exeName,
                                const std::string& extraMembers) {
    // Each empty URL falls back to the server's: both version URLs become /version.json and both
    // game URLs become the root "/". extraMembers is pasted in raw before the closing brace, so it
    // must begin with a comma.
    std::string cfg = "{\"ver_url\":\"" + (verUrl.empty() ? server.url("/version.json") : verUrl) +
                      "\",\"ver_src_url\":\"" +
                      (verSrcUrl.empty() ? server.url("/version.json") : verSrcUrl) + "\",\"game_url\":\"" +
                      (gameUrl.empty() ? server.url("/") : gameUrl) + "\",\"game_src_url\":\"" +
                      (gameSrcUrl.empty() ? server.url("/") : gameSrcUrl) + "\",\"game_dir\":\"" + gameDir +
                      "\",\"game_exe_name\":\"" + exeName + "\",\"report_url\":\"" + server.url("/report") +
                      "\",\"app_name\":\"test\"" + extraMembers + "}";
    ASSERT_TRUE(env.writeConfig(cfg));
}

void UpdateFixture::forgetInstalledIndex(const std::string& downloadFolder) const {
    std::error_code ec;
#ifdef _WIN32
    // veltrano-update keeps its default download folder in the user's application data there.
    const std::string folder = downloadFolder.empty() ? userDataDirectory() + "/veltrano/" : downloadFolder;
#else
    // Off Windows the default is downloadDir(), the folder below the test root.
    const std::string folder = downloadFolder.empty() ? downloadDir() : downloadFolder;
#endif
    // Every entry whose name starts with "installed-" is removed. Errors are collected in ec and
    // ignored, so a missing folder simply removes nothing.
    for (const auto& file : std::filesystem::directory_iterator(pathOf(folder), ec))
        if (utf8Of(file.path().filename()).rfind("installed-", 0) == 0)
            std::filesystem::remove(file.path(), ec);
}

std::string UpdateFixture::keptIndexPath(const std::string& downloadFolder) const {
    std::error_code ec;
    for (const auto& file : std::filesystem::directory_iterator(pathOf(downloadFolder), ec)) {
        const std::string name = utf8Of(file.path().filename());
        // The first matching file in directory order is returned.
        if (name.rfind("installed-", 0) == 0 && name.size() > 6 && name.substr(name.size() - 6) == ".index")
            return utf8Of(file.path());
    }
    ADD_FAILURE() << "no index kept in " << downloadFolder;
    // When nothing matches, the failure is recorded and a path that does not exist is returned, so
    // readAbsolute on it gives an empty string.
    return downloadFolder + "none";
}

RunResult UpdateFixture::runUpdate(const std::vector<std::string>& args, int timeoutSeconds) {
    std::vector<std::string> argv{VELTRANO_UPDATE_PATH, "--dir", env.launcherDir()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string outFile = env.root() + "/update.out";
    const int fd = createOutputFile(outFile);
    std::string error;
    const ChildId child = spawnChild(argv, fd, &error);
    closeFile(fd);
    RunResult r;
    // A non-positive id means the spawn failed. The result then keeps status -1 and empty output.
    if (child <= 0) {
        ADD_FAILURE() << error;
        return r;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = -1;
    // Polls every 20 ms until the child ends or the deadline passes.
    while (!childEnded(child, &status)) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "veltrano-update did not end within " << timeoutSeconds << " s";
            killChild(child);
            // A child killed on timeout is reported as 128 + 9, following RunResult's 128 + signal
            // convention with the kill signal's number.
            status = 128 + 9;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    r.status = status;
    r.out = readAbsolute(outFile);
#ifdef _WIN32
    // A Windows console program ends its lines with CR LF; a lone CR still shows.
    for (size_t at = 0; (at = r.out.find("\r\n", at)) != std::string::npos;) r.out.erase(at, 1);
#endif
    return r;
}

}  // namespace veltrano::test
