#pragma once
// What became of one step of an update: done, or why not and what may still help. Carried from the
// transfer up to the Updater, which derives its callback code, report and exit status from it.

#include <string>
#include <utility>

namespace veltrano {

// What a failure leaves worth trying.
enum class FailureKind {
    None,        // not a failure
    Retry,       // passing: the same server may answer next time (connection, timeout, 5xx, a stall)
    NextServer,  // this server will keep answering the same (404, 403, 410, a range it does not have)
    GiveUp,      // no other attempt can change it (the disk, the configuration, a cancelled run)
};

enum class Stage { Configuration, Manifest, Download, Extract, Install };

enum class Reason {
    None,
    Transport,        // no answer: connection, timeout, stall, TLS; code is the transfer library's
    HttpStatus,       // an answer that is not the one asked for; code is the HTTP status
    WrongRange,       // bytes other than those asked for, or fewer; code is the HTTP status
    BadManifest,      // the manifest is no JSON or lacks what the run needs
    DigestMismatch,   // the archive arrived whole but its digest differs
    DiskFull,         // too little space for what comes next
    FileError,        // a file could not be written, read or moved; code is errno
    ArchiveDamaged,   // the archive could not be read or extracted
    VersionMismatch,  // the extracted game does not carry the offered version
    GameDirInvalid,   // "game_dir" is not a dedicated sub-folder
    NotVerified,      // a signature, SHA-256 or the release index does not vouch for what arrived
    Cancelled,        // the run was stopped from outside
};

struct Outcome {
    FailureKind kind = FailureKind::None;
    Stage stage = Stage::Configuration;
    Reason reason = Reason::None;
    long code = 0;       // meaning depends on the reason (see Reason)
    std::string detail;  // for the log: what was asked and what happened

    bool ok() const { return kind == FailureKind::None; }
    static Outcome success() { return {}; }
    static Outcome failure(FailureKind kind, Stage stage, Reason reason, long code, std::string detail) {
        return Outcome{kind, stage, reason, code, std::move(detail)};
    }
    // "retry", "next server" or "give up", then the reason and the detail, for the log.
    std::string describe() const;
};

const char* kindName(FailureKind kind);

// How a completed HTTP answer that is not the expected one should be taken. A status that a server
// keeps giving for a missing or forbidden file is not worth asking again; overload and server faults
// are.
FailureKind kindOfHttpStatus(long status);

}  // namespace veltrano
