// The launcher's own attached data: the container in its image, read once at start.
#pragma once

// Finds the container, checks it and points the build texts and the block into it. A
// container that is missing or damaged ends the process with the message of a wrong magic.
void loadAttachedData();
