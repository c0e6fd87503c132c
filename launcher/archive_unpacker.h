// Unpacks the archive from the payload stream below the target directory.
//
// An entry: a UTF-16LE name with a zero unit at its end, an 8-byte size, a 4-byte CRC-32,
// then the contents; an empty name ends the archive. Names use '\' between components.
#pragma once

#include "platform/platform.h"
#include "support/wide_buffer.h"

// The full path of the first entry: the program to run. Empty until an entry is read.
extern WideBuffer<4096> ApplicationPath;

// Writes every entry below targetDirectory, leaving alone each file whose checksum already
// matches. Returns after the end marker; every failure ends the process.
void unpackArchive(const WideChar* targetDirectory);
