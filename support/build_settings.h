// Texts fixed when a launcher is packed. A launcher reads them from its own image at start
// (launcher/attached_data.cpp); the test programs define their own.
#pragma once

#include <cstdint>

#include "platform/platform.h"

extern "C" {
extern const WideChar* BuildTargetSpec;  // where the application is unpacked
extern const WideChar* BuildCompany;
extern const WideChar* BuildProduct;
extern const WideChar* BuildFileVersion;
extern const WideChar* BuildProductVersion;
extern std::uint32_t BuildLaunchOptions;  // kLaunchOption bits (format/attached_container.h)
// kBuildDigestSize bytes that tell this build from the application's others; null when not recorded.
extern const unsigned char* BuildDigest;
// The command fixed at pack time (format/attached_container.h): its first text, null when the
// launcher has none, and how many arguments and variables it holds.
extern const unsigned char* BuildFixedCommand;
extern std::uint32_t BuildFixedArgumentCount;
extern std::uint32_t BuildFixedVariableCount;
}
