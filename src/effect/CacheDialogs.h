#pragma once

// The effect's side of the cache directory: the dialogs. The owner of an instance's
// directory (host/CacheDirectory) says what a command did; these functions tell the
// user (alerts) and ask for another folder (the folder chooser), round after round,
// the same way for every command. Texts come from the string table, with the
// directory and the system's reason after them.
//
// Main thread only; a failing chooser throws fmr::Exception to the command's handler.

#include <functional>
#include <string>

#include "host/CacheDirectory.h"
#include "model/StringTable.h"
#include "runtime/ByteBuffer.h"

// Rounds of folder chooser one command gets: after that many refusals the user has
// been told each time why, and the directory in use stays as it was.
constexpr int kChooserRounds = 3;

// The folder chooser for the cache. The prompt says that Cancel means a temporary
// directory when `allowTemporary` is set (row 72), else row 71. A chosen folder
// replaces `path` and clears *cancelled; Cancel leaves `path` and sets it.
void chooseCacheDirectory(ByteBuffer& path, bool allowTemporary, bool* cancelled);

// A command on a folder the user chooses: the chooser, then `command` on the chosen
// folder; a refusal is shown (see showCacheOutcome, with `failureRow`) and the
// chooser comes back, kChooserRounds times at most. With `first` given, the rounds
// start with its alert (the folder that was asked for before did not do). The outcome
// of the last try, or Cancelled (with `path` as it was) when the user cancelled.
CacheOutcome tryChosenFolders(ByteBuffer& path, bool allowTemporary, StringRow failureRow,
                              const std::function<CacheOutcome(const std::string&)>& command,
                              const CacheOutcome* first = nullptr);

// "Open...": the chooser starts at the directory in use; the chosen directory's
// frames are used (read-only ones shown as such). Cancelled, Done, ReadOnly, or the
// last refusal.
CacheOutcome openChosenCache(CacheDirectory& directory);

// "Save As...": the chooser starts at `start` (the project's folder); a chosen folder
// that holds cache files of another cache asks whether to overwrite them (Cancel
// ends it), then the frames move there. Done, Cancelled or the last refusal; a move
// whose directory could not be marked is shown (see showCacheOutcome).
CacheOutcome saveCacheAs(CacheDirectory& directory, ByteBuffer start);

// A project read back: the directory it names, with its flag and the identity of the
// run it recorded (see CacheDirectory::reopenKept). When that cannot be used at all,
// the user is told why and chooses another folder, round after round (Cancel: a
// temporary directory);
// Cancel, or the last round, leaves the instance in a temporary directory while the
// project keeps naming its own. What happened is shown, except what the user chose
// and what was shown before in this process (the same fallback, the same read-only
// directory: a project is read back at every save). The final outcome (FellBack
// after a Cancel).
CacheOutcome reopenProjectCache(CacheDirectory& directory, const std::string& path, bool stale,
                                const std::string& identity = std::string());

// Gets the instance's cache ready for a run that writes frames (a read-only
// directory hands over to a temporary one) and tells the user what changed. False
// when the run must not start: no directory could take its frames (shown).
bool prepareCacheForRun(CacheDirectory& directory);

// Tells the user what an outcome means, when there is something to tell:
//   Refused   "FUMORA.2D Exception": row `failureRow`, the directory, the reason;
//   FellBack  "Fumora.2D Notice": the directory the project keeps, why it cannot be
//             used, and the temporary directory the frames go to meanwhile (not
//             when the fallback is one the user has been told of, `repeated`);
//   ReadOnly  "Fumora.2D Notice": the directory, why it cannot be written, and that
//             its frames are rendered while a run writes to a temporary directory;
//   Replaced  "Fumora.2D Notice": the directory, why it is not the project's, and the
//             temporary directory the project's frames are simulated into;
//   Done      of a move whose directory could not be marked (`unmarked`): "FUMORA.2D
//             Exception": the frames moved, what the directory says of them now, the
//             directory, and that they may be simulated again.
// Any other Done and Cancelled show nothing.
void showCacheOutcome(const CacheOutcome& outcome, StringRow failureRow = StrCacheOpenFailed);
