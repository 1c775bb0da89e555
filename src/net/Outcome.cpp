/*
 * Turns outcome values into the short words of a log line, and sorts an unexpected HTTP status by
 * whether asking the same server again can help. describe joins the kind's word, the reason's word
 * and any detail. For example, a NextServer outcome with reason HttpStatus and detail "x" reads
 * "next server: unexpected answer (x)".
 */
#include "net/Outcome.h"

namespace veltrano {

const char* kindName(FailureKind kind) {
    switch (kind) {
        case FailureKind::None:
            return "ok";
        case FailureKind::Retry:
            return "retry";
        case FailureKind::NextServer:
            return "next server";
        case FailureKind::GiveUp:
            return "give up";
    }
    // Reached only for a value outside the named enumerators, such as an integer cast to
    // FailureKind.
    return "?";
}

namespace {

// Kept local to this file, because only describe turns a reason into words.
const char* reasonName(Reason reason) {
    switch (reason) {
        case Reason::None:
            return "done";
        case Reason::Transport:
            return "no answer";
        case Reason::HttpStatus:
            return "unexpected answer";
        case Reason::WrongRange:
            return "wrong bytes";
        case Reason::BadManifest:
            return "unusable manifest";
        case Reason::DigestMismatch:
            return "digest mismatch";
        case Reason::DiskFull:
            return "disk full";
        case Reason::FileError:
            return "file error";
        case Reason::ArchiveDamaged:
            return "damaged archive";
        case Reason::VersionMismatch:
            return "version mismatch";
        case Reason::GameDirInvalid:
            return "game_dir refused";
        case Reason::NotVerified:
            return "not verified";
        case Reason::Cancelled:
            return "cancelled";
    }
    return "?";
}

}  // namespace

std::string Outcome::describe() const {
    std::string text = kindName(kind);
    text += ": ";
    text += reasonName(reason);
    // An empty detail adds nothing, so a success reads "ok: done".
    if (!detail.empty()) text += " (" + detail + ")";
    return text;
}

// Worked examples: 404 or 416 gives NextServer, while 503, 429 or even 200 falls to the default
// and gives Retry.
FailureKind kindOfHttpStatus(long status) {
    switch (status) {
        case 400:  // the request is malformed for this server, and stays so
        case 401:
        case 403:
        case 404:
        case 405:
        case 410:
        case 414:
        case 416:
        case 451:
        case 501:
            return FailureKind::NextServer;
        default:
            return FailureKind::Retry;  // 408, 425, 429, 5xx and anything unexpected may pass
    }
}

}  // namespace veltrano
