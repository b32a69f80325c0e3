/*
 * Shows the folder prompts and alerts around the simulation cache directory, and turns each
 * CacheDirectory result into a message. tryChosenFolders is the shared loop: it prompts up to
 * kChooserRounds times and runs the given command on each chosen folder. It stops at a cancel or
 * at the first result that is not Refused. openChosenCache, saveCacheAs and reopenProjectCache
 * each pass it a command on the same CacheDirectory. showCacheOutcome turns each outcome kind into
 * text built from a string-table row or the fixed sentences here, plus the directory and the
 * reason.
 */
#include "effect/CacheDialogs.h"

#include <cerrno>
#include <set>

#include "host/CacheLocation.h"
#include "runtime/FileSystem.h"
#include "runtime/Log.h"
#include "ui/AlertDialogs.h"
#include "ui/FolderChooser.h"

namespace {

// What the string table has no row for: the consequences of a fallback and of a
// read-only directory, said after the directory and the reason.
constexpr const char* kCannotUse = "The simulation cache below cannot be used: ";
// Follows the reason and the refused directory; the temporary directory in use is appended after
// it.
constexpr const char* kStandsIn =
    "The project keeps it. Until it can be used, frames are cached in the temporary "
    "directory below, which goes when the application quits.";
constexpr const char* kReadOnly = "The simulation cache below is read-only: ";
// A directory whose file system is full (no space, no inodes, a quota) is not read-only.
constexpr const char* kFull = "The simulation cache below cannot be written: ";
constexpr const char* kNotTheProjects = "The simulation cache below is not this project's: ";
constexpr const char* kReplacedBy =
    "Its frames are simulated again for this project, in the temporary directory below, "
    "which goes when the application quits unless the project is saved.";
constexpr const char* kReadOnlyUse =
    "Its frames are rendered from it; a simulation run caches its frames in a temporary "
    "directory.";
// A move whose frames arrived in a directory that cannot say they are the project's.
constexpr const char* kMovedUnmarked = "The frames moved to the directory below, but the move ";
constexpr const char* kSimulatedAgain = "The next render may simulate them again.";

}  // namespace

// The chooser's prompt row depends on whether a temporary directory may be offered.
void chooseCacheDirectory(ByteBuffer& path, bool allowTemporary, bool* cancelled) {
    chooseFolder(path,
                 GetStringPtr(allowTemporary ? StrChooseCacheOrTemporary : StrChooseCacheLocation),
                 cancelled);
}

// When first is given, it is shown before the first prompt and stands as the result until a
// command replaces it. If every round is refused, each refusal is shown and the last one is
// returned.
CacheOutcome tryChosenFolders(ByteBuffer& path, bool allowTemporary, StringRow failureRow,
                              const std::function<CacheOutcome(const std::string&)>& command,
                              const CacheOutcome* first) {
    CacheOutcome last;
    if (first) {
        last = *first;
        showCacheOutcome(last, failureRow);
    }
    for (int round = 0; round < kChooserRounds; ++round) {
        // Starts as true, so a round ends as a cancel unless the chooser clears it.
        bool cancelled = true;
        chooseCacheDirectory(path, allowTemporary, &cancelled);
        if (cancelled) {
            CacheOutcome outcome;
            outcome.kind = CacheOutcome::Kind::Cancelled;
            // A cancel carries the path as the chooser left it.
            outcome.directory = path.string();
            return outcome;
        }
        last = command(path.string());
        // Done, ReadOnly, FellBack and Replaced end the loop with no message from here; callers
        // show what they need.
        if (last.kind != CacheOutcome::Kind::Refused) return last;
        showCacheOutcome(last, failureRow);
    }
    return last;
}

CacheOutcome openChosenCache(CacheDirectory& directory) {
    // The prompt starts at the directory now in use.
    ByteBuffer path = ByteBuffer::fromText(directory.directoryInUse());
    const CacheOutcome outcome =
        tryChosenFolders(path, false, StrCacheOpenFailed,
                         [&](const std::string& chosen) { return directory.useDirectory(chosen); });
    // The loop shows only refusals, so a read-only result is shown here; other results stay
    // silent.
    if (outcome.kind == CacheOutcome::Kind::ReadOnly) showCacheOutcome(outcome);
    return outcome;
}

CacheOutcome saveCacheAs(CacheDirectory& directory, ByteBuffer start) {
    const CacheOutcome outcome =
        tryChosenFolders(start, false, StrCacheSaveFailed, [&](const std::string& chosen) {
            // Confirmation is asked only for a folder other than the one in use that already holds
            // cache files. Declining returns Cancelled without moving anything, which ends the
            // loop.
            if (!directory.isInUse(chosen) && holdsCacheFiles(chosen.c_str()) &&
                showConfirmAlert(GetStringPtr(StrNoticeTitle), GetStringPtr(StrOverwriteCache)) !=
                    kAlertOK) {
                CacheOutcome cancelled;
                cancelled.kind = CacheOutcome::Kind::Cancelled;
                cancelled.directory = chosen;
                return cancelled;
            }
            return directory.moveTo(chosen);
        });
    // Only a move that left files unmarked is reported, through the Done case.
    if (!outcome.unmarked.empty()) showCacheOutcome(outcome, StrCacheSaveFailed);
    return outcome;
}

CacheOutcome reopenProjectCache(CacheDirectory& directory, const std::string& recorded, bool stale,
                                const std::string& identity) {
    // The kept directory is tried first; the chooser is offered only when that is refused and a
    // path was recorded.
    CacheOutcome outcome = directory.reopenKept(recorded, stale, identity);
    if (outcome.kind == CacheOutcome::Kind::Refused && !recorded.empty()) {
        ByteBuffer path = ByteBuffer::fromText(recorded);
        const CacheOutcome refused = outcome;
        // The first refusal is shown before the first prompt, and the chooser may offer a
        // temporary directory.
        outcome = tryChosenFolders(
            path, true, StrCacheOpenFailed,
            [&](const std::string& chosen) { return directory.useDirectory(chosen, stale); },
            &refused);
        if (outcome.kind == CacheOutcome::Kind::Cancelled) {
            // What the prompt offered: a temporary directory (logged, shown in the panel).
            outcome = directory.fallBackToTemporary(refused, stale, identity);
            // A fall-back chosen by cancelling returns here without an alert.
            if (outcome.kind == CacheOutcome::Kind::FellBack) return outcome;
        } else if (outcome.kind == CacheOutcome::Kind::Refused) {
            outcome = directory.fallBackToTemporary(refused, stale, identity);
        }
    }
    // A read-only directory is said once a process, not at every save of the project.
    static std::set<std::string> readOnlyShown;
    // Only ReadOnly outcomes are inserted into the set, keyed by the recorded path, so a second
    // ReadOnly for the same path in this process returns silently.
    if (outcome.kind == CacheOutcome::Kind::ReadOnly && !readOnlyShown.insert(recorded).second)
        return outcome;
    if (outcome.kind == CacheOutcome::Kind::Refused) {
        // Not even a temporary directory: the frames stay in RAM.
        fmr::logLine(fmr::logError, "No cache directory: ", outcome.reason,
                     "; simulated frames are kept in RAM only");
    }
    showCacheOutcome(outcome);
    return outcome;
}

// Every outcome is shown; only a refusal stops the run.
bool prepareCacheForRun(CacheDirectory& directory) {
    const CacheOutcome outcome = directory.prepareForRun();
    showCacheOutcome(outcome, StrCacheSaveFailed);
    return outcome.kind != CacheOutcome::Kind::Refused;
}

void showCacheOutcome(const CacheOutcome& outcome, StringRow failureRow) {
    std::string text;
    switch (outcome.kind) {
        case CacheOutcome::Kind::Refused:
            // The failure row is used only here: that row, the directory, then the reason, each
            // separated by a blank line.
            text = std::string(GetStringPtr(failureRow)) + "\n\n" + outcome.directory + "\n\n" +
                   outcome.reason;
            showMessageAlert(GetStringPtr(StrExceptionTitle), text.c_str());
            return;
        case CacheOutcome::Kind::FellBack:
            // A fall-back marked repeated shows nothing.
            if (outcome.repeated) return;  // told when it first fell back
            text = std::string(kCannotUse) + outcome.reason + "\n\n" + outcome.directory + "\n\n" +
                   kStandsIn + "\n\n" + outcome.inUse;
            showMessageAlert(GetStringPtr(StrNoticeTitle), text.c_str());
            return;
        case CacheOutcome::Kind::ReadOnly:
            // noRoom on the stored error picks between the full and the read-only wording.
            text = std::string(fmr::noRoom(outcome.error) ? kFull : kReadOnly) + outcome.reason +
                   "\n\n" + outcome.directory + "\n\n" + kReadOnlyUse;
            showMessageAlert(GetStringPtr(StrNoticeTitle), text.c_str());
            return;
        case CacheOutcome::Kind::Replaced:
            text = std::string(kNotTheProjects) + outcome.reason + "\n\n" + outcome.directory +
                   "\n\n" + kReplacedBy + "\n\n" + outcome.inUse;
            showMessageAlert(GetStringPtr(StrNoticeTitle), text.c_str());
            return;
        case CacheOutcome::Kind::Done:
            // A plain success shows nothing; only a move that left files unmarked names what
            // failed.
            if (outcome.unmarked.empty()) return;
            text = std::string(kMovedUnmarked) + outcome.unmarked + ".\n\n" + outcome.directory +
                   "\n\n" + kSimulatedAgain;
            showMessageAlert(GetStringPtr(StrExceptionTitle), text.c_str());
            return;
        case CacheOutcome::Kind::Cancelled:
            return;
    }
}
