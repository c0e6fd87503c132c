// The values that a launcher takes from the container in its own image. Only the launcher
// itself links this file: the test programs define the same names with fixed values.
#include "launcher/attached_data.h"

#include "format/attached_container.h"
#include "launcher/archive_index.h"
#include "launcher/payload_stream.h"
#include "support/build_settings.h"
#include "support/failure_output.h"
#include "support/wide_buffer.h"

extern "C" {
const WideChar* BuildTargetSpec = nullptr;
const WideChar* BuildCompany = nullptr;
const WideChar* BuildProduct = nullptr;
const WideChar* BuildFileVersion = nullptr;
const WideChar* BuildProductVersion = nullptr;
std::uint32_t BuildLaunchOptions = 0;
const unsigned char* BuildDigest = nullptr;
const unsigned char* BuildFixedCommand = nullptr;
std::uint32_t BuildFixedArgumentCount = 0;
std::uint32_t BuildFixedVariableCount = 0;
const unsigned char* AttachedData = nullptr;
std::uint64_t AttachedDataLength = 0;
const unsigned char* AttachedIndex = nullptr;
std::uint64_t AttachedIndexLength = 0;
}

// Marks a prebuilt launcher as ours for the packer, which refuses any other image.
extern "C" __attribute__((used, section(".zvstub"))) const char StubMark[] = "Zorvel onefile stub, container 1";

void loadAttachedData() {
    std::uint64_t length = 0;
    const unsigned char* container = os.findImageSection(kContainerSection, &length);
    AttachedParts parts;
    if (!readAttachedContainer(container, length, parts)) {
        exitWithMessage("Error, couldn't find attached data header.");
    }
    BuildTargetSpec = parts.texts[kTextSpec];
    BuildCompany = parts.texts[kTextCompany];
    BuildProduct = parts.texts[kTextProduct];
    BuildFileVersion = parts.texts[kTextFileVersion];
    BuildProductVersion = parts.texts[kTextProductVersion];
    BuildLaunchOptions = parts.launchOptions;
    BuildDigest = parts.buildDigest;
    BuildFixedCommand = parts.command;
    BuildFixedArgumentCount = parts.fixedArgumentCount;
    BuildFixedVariableCount = parts.fixedVariableCount;
    AttachedData = parts.block;
    AttachedDataLength = parts.blockLength;
    AttachedIndex = parts.index;
    AttachedIndexLength = parts.indexLength;
}
