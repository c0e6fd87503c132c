// What tells one build of an application from another: a digest of its attached-data block,
// and the folder that a launcher packed without --spec unpacks into.
#pragma once

#include <filesystem>
#include <string>

namespace pack {

// The 16 bytes of XXH3-128 over the whole block file (high half first, as xxHash's canonical
// form). It names a folder and guards nothing. False after a message when the file cannot be
// read.
bool digestBlockFile(const std::filesystem::path& block, std::string& digest);
// The same digest of a block already in memory.
std::string digestOfBlock(const std::string& block);
std::string toHex(const std::string& bytes);

// The product's name from --out: its file name without ".exe".
std::string productFromOutput(const std::string& out);

// The spec used without --spec: "{CACHE_DIR}/<product>/{VERSION}-<16 hex digits>", the
// product made into a name every file system takes. Literal text apart from the two
// variables, so the same inputs always give the same folder and the same bytes.
std::string defaultSpec(const std::string& product, const std::string& digest, bool windows);

}  // namespace pack
