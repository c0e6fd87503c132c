// Which build folder a start uses, as others can see it (its marker and claim), and the
// removal of the application's other builds and of dead writers' temporaries. A folder that a
// start wrote holds a marker file (kBuildMarkerName) naming the application (company, product,
// the folders part of the spec) and the build. Every start holds its folder's marker shared for
// as long as it lives; a remover must hold a marker alone before it touches that folder, so a
// build that runs is never removed.
#pragma once

#include <cstddef>

#include "format/own_files.h"
#include "platform/platform.h"
#include "support/wide_buffer.h"


// The main sequence's call, once every file is in place and before the child starts: takes
// the claim on the folder, writing the marker first when this start wrote files. The tidy
// thread (tidy_thread.h) then removes what the steps below find.
void holdBuildFolder(const WideChar* targetDirectory, bool wroteFiles);

// ---- The steps, each usable alone ----------------------------------------------------------

// The marker's text for this build (UTF-16 units). The build is named by its digest, or by
// its version texts when the launcher carries none.
void composeBuildMarker(WideBuffer<8192>& marker);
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
