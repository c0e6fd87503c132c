// The build texts of the test programs: those of a default build.
#include <cstdint>

#include "launcher/payload_stream.h"
#include "support/build_settings.h"

extern "C" {
#ifdef _WIN32
const WideChar* BuildTargetSpec = L"{CACHE_DIR}\\Velmorand\\{VERSION}";
#else
const WideChar* BuildTargetSpec = u"{CACHE_DIR}/Velmorand/{VERSION}";
#endif
const WideChar* BuildCompany = WIDE("Zorvel");
const WideChar* BuildProduct = WIDE("Velmorand");
const WideChar* BuildFileVersion = WIDE("1.12.3.0");
const WideChar* BuildProductVersion = WIDE("1.12.3.0");
std::uint32_t BuildLaunchOptions = 0;
const unsigned char* BuildDigest = nullptr;
const unsigned char* BuildFixedCommand = nullptr;
std::uint32_t BuildFixedArgumentCount = 0;
std::uint32_t BuildFixedVariableCount = 0;
// The test programs carry no block of their own; tests open blocks with openPayloadFrom.
const unsigned char* AttachedData = nullptr;
std::uint64_t AttachedDataLength = 0;
const unsigned char* AttachedIndex = nullptr;
std::uint64_t AttachedIndexLength = 0;
}
