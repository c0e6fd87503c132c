// Which build folder a start uses, as others can see it, and the removal of the application's
// other builds. A folder that a start wrote holds a marker file (kBuildMarkerName) naming the
// application (company, product, the folders part of the spec) and the build. Every start
// holds its folder's marker shared for as long as it lives; a remover must hold a marker
// alone before it touches that folder, so a build that runs is never removed.
#pragma once

#include <cstddef>

#include "format/own_files.h"
#include "platform/platform.h"
#include "support/wide_buffer.h"


// The one call from the main sequence, once every file is in place and before the child
// starts. Takes the claim on the folder (writing the marker first when this start wrote
// files). A start that writes into the folder (files, or only the record of what it verified)
// then tidies up on a thread of its own, which waits for the child to start: it removes the
// temporaries of dead writers in a folder this start did not make (one it made holds none
// from before it); and after a start that wrote files, at low priority and never waited for,
// the application's other builds beside the folder (unless packed with --keep-old-versions).
void tendBuildFolders(const WideChar* targetDirectory, bool wroteFiles, bool writesRecord);
// Called once the child has ended: waits, for a bounded while, until the tidying thread (if
// one runs) has removed the dead writers' temporaries.
void awaitDeadPartialsRemoved();

// ---- The steps, each usable alone ----------------------------------------------------------

// The marker's text for this build (UTF-16 units). The build is named by its digest, or by
// its version texts when the launcher carries none.
void composeBuildMarker(WideBuffer<8192>& marker);
// Writes bytes to a file in folder under the writer's temporary name, then moves it to path in
// one step (moveFlags: kMovefileReplaceExisting to replace a file there), so that no one ever
// sees it half written and a start killed meanwhile leaves only what the next writer removes.
// False, with the temporary deleted, when any step fails.
bool writeFileWhole(const WideChar* folder, const WideChar* path, const void* bytes, Dword length, Dword moveFlags);
// Writes the marker into the folder unless one is there. Quiet on failure: a folder without a
// marker is only never removed.
void writeBuildMarker(const WideChar* targetDirectory);
// The shared hold on the folder's marker, kept until the process ends; false when there is
// no marker to hold.
bool claimBuildFolder(const WideChar* targetDirectory);

// What a marker's bytes say about their folder, seen from this build.
enum class MarkerVerdict { NotOurs, ThisBuild, OtherBuild };
MarkerVerdict judgeMarker(const unsigned char* bytes, std::size_t length);

// The folder that holds the application's builds: the target's parent, when the spec's last
// component names the version and the rest of the spec expands to that same parent. False
// when other builds cannot be told from other folders (then none is ever removed).
bool findBuildsFolder(const WideChar* targetDirectory, WideBuffer<4096>& buildsFolder);

// Removes, from buildsFolder, the folders of other builds of this application that no one
// holds, and trash folders that no remover holds. ownLeaf (the target's name) is never touched.
void removeOtherBuilds(const WideChar* buildsFolder, const WideChar* ownLeaf);
// Deletes a folder and everything below it, removing links (symbolic links, junctions) and
// never what they point to. What cannot be deleted stays. keepName at the top is skipped.
void deleteFolderTree(const WideChar* folder, const char* keepName);
// Deletes the ".zorvel-<id>.partial" files below the folder whose writer neither holds them
// nor runs.
void removeDeadPartials(const WideChar* folder);
