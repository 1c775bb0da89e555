// veltrano-pack: turns a game folder into the archive and manifest the launcher downloads.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pack/Pack.h"
#include "platform/CommandLine.h"
#include "platform/Password.h"
#include "update/Manifest.h"

namespace {

const char kUsage[] =
    "Usage: veltrano-pack --game DIR --version VERSION [options]\n"
    "       veltrano-pack --index-only ARCHIVE\n"
    "       veltrano-pack --sign SECRET_KEY_FILE [--manifest PATH | --out-dir DIR]\n"
    "\n"
    "Packs the game folder DIR into a zip archive whose top-level \"version\" entry holds VERSION\n"
    "(a \"version\" file inside DIR is replaced by it), writes its release index beside it\n"
    "(ARCHIVE.index) and the version manifest that offers both.\n"
    "\n"
    "Options:\n"
    "  --out-dir DIR          where the archive goes (default: current folder)\n"
    "  --name NAME            archive file name (default: game-VERSION.zip)\n"
    "  --manifest PATH        manifest to write (default: OUT-DIR/version.json)\n"
    "  --merge PATH           existing manifest to add the new version to; other versions are kept\n"
    "                         (may be the same file as --manifest)\n"
    "  --force true|false     write \"force\" into the version's entry (default: omitted)\n"
    "  --download-thread N    write \"downloadThread\" (1..64) into the manifest (default: omitted)\n"
    "  --level N              compression level 0 (store) .. 9 (default: 6)\n"
    "  --no-dir-entries       do not write directory entries\n"
    "  --chunk-size KIB       average size of the chunks each file is cut into, a power of two from 4\n"
    "                         to 65536 (default: 128); 0 writes each file as one piece\n"
    "  --sign KEYFILE         sign the manifest with a minisign secret key (MANIFEST.minisig); the\n"
    "                         password comes from VELTRANO_SIGN_PASSWORD or is asked on the terminal.\n"
    "                         Without --game it signs the existing manifest\n"
    "  --index-only ARCHIVE   only write ARCHIVE.index for an existing zip made by any tool\n"
    "  -h, --help             this text\n"
    "\n"
    "Prints the archive's name, size, md5, sha256, entry count and index. Exit status: 0 done,\n"
    "1 bad usage, 2 packing, indexing, signing or writing failed.\n";

// Prints the problem and then the whole usage text. Its return value 1 becomes main's exit status
// for bad usage.
int usage(const std::string& problem) {
    std::fprintf(stderr, "veltrano-pack: %s\n\n%s", problem.c_str(), kUsage);
    return 1;
}

// Reads in binary mode, so the manifest bytes that get signed are exactly the bytes on disk, line
// endings included.
bool readWhole(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

// strtol parses the number. If it read nothing (for example "") or left trailing characters (for
// example "12x"), the value is rejected. An out-of-range value, including the LONG_MAX that strtol
// returns on overflow, is rejected by the lo..hi check. Leading whitespace is skipped by strtol
// and so accepted.
bool parseInt(const char* text, long lo, long hi, int* out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < lo || v > hi) return false;
    *out = static_cast<int>(v);
    return true;
}

// Handles the --index-only path. A failure returns 2, and on success the index and archive digests
// are printed for the operator.
int writeIndexOnly(const std::string& archive) {
    veltrano::IndexFileResult index;
    std::string error;
    if (!veltrano::writeArchiveIndex(archive, &index, &error)) {
        std::fprintf(stderr, "veltrano-pack: %s\n", error.c_str());
        return 2;
    }
    std::printf("index    %s\nsize     %lld\nsha256   %s\nentries  %zu\narchive  %s\nsha256   %s\n",
                index.path.c_str(), static_cast<long long>(index.size), index.sha256.c_str(), index.entries,
                archive.c_str(), index.archiveSha256.c_str());
    return 0;
}

// A password is only obtained when the key text says it is encrypted.
bool loadKey(const std::string& path, veltrano::SignatureSecretKey* key) {
    std::string text, password, error;
    if (!readWhole(path, &text)) {
        std::fprintf(stderr, "veltrano-pack: cannot read %s\n", path.c_str());
        return false;
    }
    if (veltrano::secretKeyNeedsPassword(text)) {
        // The environment variable wins over the terminal prompt, which lets unattended runs sign.
        // A set but empty variable is still used as the password.
        if (const char* fromEnv = std::getenv("VELTRANO_SIGN_PASSWORD")) {
            password = fromEnv;
        } else if (!veltrano::readPasswordFromTerminal("Password for " + path + ": ", &password)) {
            std::fprintf(
                stderr,
                "veltrano-pack: %s needs a password: set VELTRANO_SIGN_PASSWORD or run on a terminal\n",
                path.c_str());
            return false;
        }
    }
    if (!veltrano::loadSecretKey(text, password, key, &error)) {
        std::fprintf(stderr, "veltrano-pack: %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    return true;
}

// The current wall-clock time goes into the signature's trusted comment. The key id is printed so
// the operator can check which key signed.
bool signManifest(const std::string& manifestPath, const std::string& bytes,
                  const veltrano::SignatureSecretKey& key) {
    std::string error;
    if (!veltrano::signFileBytes(manifestPath, bytes, key, static_cast<int64_t>(std::time(nullptr)),
                                 &error)) {
        std::fprintf(stderr, "veltrano-pack: %s\n", error.c_str());
        return false;
    }
    std::printf("signature %s.minisig (key %s)\n", manifestPath.c_str(),
                veltrano::keyIdText(key.keyId).c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // UTF-8 arguments on every system (folder names beyond the ANSI code page on Windows).
    const std::vector<std::string> utf8Args = veltrano::systemArguments(argc, argv);
    std::vector<char*> utf8Argv;
    for (const std::string& a : utf8Args) utf8Argv.push_back(const_cast<char*>(a.c_str()));
    utf8Argv.push_back(nullptr);
    argv = utf8Argv.data();
    std::string game, version, outDir = ".", name, manifestPath, mergePath, indexOnly, signKey;
    // The sentinels mean "not given": force -1 and threads 0 leave those members out of the
    // manifest, and chunkKib -1 keeps the default chunk size.
    int force = -1, threads = 0, level = 6, chunkKib = -1;
    bool dirEntries = true;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Consumes the following argument as this flag's value, advancing i past it. It fails when
        // the flag is the last argument.
        auto value = [&](const char** out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--no-dir-entries") {
            dirEntries = false;
        } else if (arg == "--game" || arg == "--version" || arg == "--out-dir" || arg == "--name" ||
                   arg == "--manifest" || arg == "--merge" || arg == "--force" ||
                   arg == "--download-thread" || arg == "--level" || arg == "--index-only" ||
                   arg == "--sign" || arg == "--chunk-size") {
            if (!value(&v)) return usage(arg + " needs a value");
            if (arg == "--game")
                game = v;
            else if (arg == "--version")
                version = v;
            else if (arg == "--out-dir")
                outDir = v;
            else if (arg == "--name")
                name = v;
            else if (arg == "--manifest")
                manifestPath = v;
            else if (arg == "--merge")
                mergePath = v;
            else if (arg == "--index-only")
                indexOnly = v;
            else if (arg == "--sign")
                signKey = v;
            else if (arg == "--force") {
                if (std::strcmp(v, "true") == 0)
                    force = 1;
                else if (std::strcmp(v, "false") == 0)
                    force = 0;
                else
                    return usage("--force takes true or false");
            } else if (arg == "--download-thread") {
                if (!parseInt(v, 1, 64, &threads))
                    return usage("--download-thread takes a number from 1 to 64");
            } else if (arg == "--chunk-size") {
                // Checks 0 or a power of two from 4 up. For example, 8 passes because 8 & 7 is 0,
                // 6 fails because 6 & 5 is 4, and 2 fails the lower bound.
                if (!parseInt(v, 0, 65536, &chunkKib) ||
                    (chunkKib != 0 && (chunkKib < 4 || (chunkKib & (chunkKib - 1)) != 0)))
                    return usage("--chunk-size takes 0 or a power of two from 4 to 65536");
            } else if (!parseInt(v, 0, 9, &level)) {
                return usage("--level takes a number from 0 to 9");
            }
        } else {
            return usage("unknown argument " + arg);
        }
    }
    // Index-only mode returns here, so options such as --out-dir or --merge are ignored in this
    // mode rather than rejected.
    if (!indexOnly.empty()) {
        if (!game.empty() || !version.empty() || !signKey.empty())
            return usage("--index-only takes no --game, --version or --sign");
        return writeIndexOnly(indexOnly);
    }
    // Sign-only mode needs neither --game nor --version. Giving just one of them still requires
    // both.
    const bool signOnly = !signKey.empty() && game.empty() && version.empty();
    if (!signOnly && (game.empty() || version.empty())) return usage("--game and --version are required");
    if (name.empty()) name = "game-" + version + ".zip";
    if (!veltrano::isPlainFileName(name)) return usage("--name must be a plain file name: " + name);
    // In sign-only mode this default path is also the manifest that gets signed.
    if (manifestPath.empty()) manifestPath = (std::filesystem::path(outDir) / "version.json").string();

    // The key is opened first: a wrong password ends the run before minutes of packing.
    veltrano::SignatureSecretKey key;
    if (!signKey.empty() && !loadKey(signKey, &key)) return 2;
    if (signOnly) {
        std::string bytes;
        if (!readWhole(manifestPath, &bytes)) {
            std::fprintf(stderr, "veltrano-pack: cannot read %s\n", manifestPath.c_str());
            return 2;
        }
        // The existing manifest is signed byte for byte as read. Nothing is merged or rewritten.
        return signManifest(manifestPath, bytes, key) ? 0 : 2;
    }

    std::string existing;
    // Without --merge, existing stays empty and the merge below starts a new manifest.
    if (!mergePath.empty() && !readWhole(mergePath, &existing)) {
        std::fprintf(stderr, "veltrano-pack: cannot read %s\n", mergePath.c_str());
        return 2;
    }

    // A manifest that cannot be merged is found out before minutes of packing.
    std::string error;
    // This is a dry-run merge with a placeholder entry (size 1, no md5, force absent) and no
    // output. It only proves that the existing text is a JSON object.
    if (!existing.empty() &&
        !veltrano::mergeManifest(existing, veltrano::ManifestEntry{version, name, 1, "", -1, 0}, nullptr,
                                 &error)) {
        std::fprintf(stderr, "veltrano-pack: %s: %s\n", mergePath.c_str(), error.c_str());
        return 2;
    }
    std::error_code dirError;
    std::filesystem::create_directories(outDir, dirError);

    veltrano::PackOptions options;
    options.gameDir = game;
    options.version = version;
    options.archivePath = (std::filesystem::path(outDir) / name).string();
    options.level = level;
    options.directoryEntries = dirEntries;
    // The value is given in KiB and stored in bytes: 128 becomes 131072 and 65536 becomes 64 MiB,
    // which still fits in 32 bits. A value of 0 gives one chunk per file.
    if (chunkKib >= 0) options.chunks.averageSize = static_cast<uint32_t>(chunkKib) << 10;
    veltrano::PackResult result;
    if (!veltrano::packGame(options, &result, &error)) {
        std::fprintf(stderr, "veltrano-pack: %s\n", error.c_str());
        return 2;
    }

    veltrano::IndexFileResult index;
    // The index that packGame built while writing is reused instead of reading the archive back.
    if (!veltrano::writeIndexBeside(options.archivePath, result.index, &index, &error)) {
        std::fprintf(stderr, "veltrano-pack: %s\n", error.c_str());
        return 2;
    }
    size_t chunks = 0;
    // The chunk count is only for the printed summary.
    for (const veltrano::ReleaseEntry& e : result.index.entries) chunks += e.chunks.size();
    // The first six members are set positionally (version, name, size, md5, force,
    // downloadThread). The digest and index members follow by name.
    veltrano::ManifestEntry entry{version, result.name, result.size, result.md5, force, threads};
    entry.sha256 = result.sha256;
    entry.indexName = index.name;
    entry.indexSize = index.size;
    entry.indexSha256 = index.sha256;
    std::string manifest;
    // With no existing text, this produces a fresh manifest holding only this version.
    if (!veltrano::mergeManifest(existing, entry, &manifest, &error)) {
        std::fprintf(stderr, "veltrano-pack: %s: %s\n", mergePath.c_str(), error.c_str());
        return 2;
    }
    // Written beside and renamed, so a reader never sees half a manifest.
    std::string tmp = manifestPath + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << manifest;
        // A stream that failed to open also fails here, so a path that cannot be opened is
        // reported as well as a short write.
        if (!out.flush()) {
            std::fprintf(stderr, "veltrano-pack: cannot write %s\n", manifestPath.c_str());
            return 2;
        }
    }
    // Signed before it is renamed into place, so that a signing failure leaves the old pair alone.
    if (!signKey.empty() && !signManifest(manifestPath, manifest, key)) {
        // The temporary file is removed, and the manifest already at manifestPath is left as it
        // was.
        std::filesystem::remove(tmp);
        return 2;
    }
    std::error_code ec;
    // The rename replaces any previous manifest at manifestPath. Failure leaves the .tmp file in
    // place.
    std::filesystem::rename(tmp, manifestPath, ec);
    if (ec) {
        std::fprintf(stderr, "veltrano-pack: cannot write %s: %s\n", manifestPath.c_str(),
                     ec.message().c_str());
        return 2;
    }
    // The printed summary gives the same archive digests and size that went into the manifest
    // entry, plus counts and paths.
    std::printf(
        "archive  %s\nname     %s\nsize     %lld\nmd5      %s\nsha256   %s\nentries  %zu\nchunks   %zu\n"
        "index    %s\nmanifest %s\n",
        options.archivePath.c_str(), result.name.c_str(), static_cast<long long>(result.size),
        result.md5.c_str(), result.sha256.c_str(), result.entries, chunks, index.path.c_str(),
        manifestPath.c_str());
    return 0;
}
