// The resource tree has three levels (type, name, language) of directories, then the data
// entries, then the data; every offset in the tree counts from the section's start, the data
// entries hold addresses in the image.
#include "tools/pack/pe_resources.h"

#include <map>

#include "tools/pack/image_writer.h"

namespace pack {
namespace {

constexpr std::uint32_t kLanguageEnglishUs = 0x409;
constexpr std::uint32_t kSubdirectory = 0x80000000u;

const char kManifest[] = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <assemblyIdentity type="win32" name="Mini" version="1.0.0.0" processorArchitecture="amd64"/>
  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3">
    <security>
      <requestedPrivileges>
        <requestedExecutionLevel level="@LEVEL@" uiAccess="false"/>
      </requestedPrivileges>
    </security>
  </trustInfo>
  <application xmlns="urn:schemas-microsoft-com:asm.v3">
    <windowsSettings>
      <longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>
    </windowsSettings>
  </application>
  <dependency>
    <dependentAssembly>
      <assemblyIdentity type="win32" name="Microsoft.Windows.Common-Controls" version="6.0.0.0"
                        processorArchitecture="amd64" publicKeyToken="6595b64144ccf1df" language="*"/>
    </dependentAssembly>
  </dependency>
  <compatibility xmlns="urn:schemas-microsoft-com:compatibility.v1">
    <application>
      <supportedOS Id="{e2011457-1546-43c5-a5fe-008deee3d3f0}"/><!-- Windows Vista -->
      <supportedOS Id="{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"/><!-- Windows 7 -->
      <supportedOS Id="{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"/><!-- Windows 8 -->
      <supportedOS Id="{1f676c76-80e1-4239-95bb-83d0f6d0da78}"/><!-- Windows 8.1 -->
      <supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/><!-- Windows 10 -->
    </application>
  </compatibility>
</assembly>
)";

void putText(std::string& out, const std::u16string& text) {
    for (char16_t unit : text) putNumber(out, unit, 2);
    putNumber(out, 0, 2);
}

void padTo4(std::string& out) { out.resize(alignUp(out.size(), 4), '\0'); }

// One node of a version resource: length, value length, type, key, value, children; each
// part starts on a 4-byte boundary. The length leaves out the padding after the last child.
std::string versionNode(const std::u16string& key, const std::string& value, std::uint16_t valueLength,
                        std::uint16_t type, const std::vector<std::string>& children) {
    std::string node;
    putNumber(node, 0, 2);
    putNumber(node, valueLength, 2);
    putNumber(node, type, 2);
    putText(node, key);
    padTo4(node);
    node += value;
    for (const std::string& child : children) {
        padTo4(node);
        node += child;
    }
    setNumber(node, 0, node.size(), 2);
    return node;
}

std::string stringNode(const std::u16string& key, const std::u16string& value) {
    std::string text;
    putText(text, value);
    return versionNode(key, text, static_cast<std::uint16_t>(value.size() + 1), 1, {});
}

std::string manifest(const std::string& executionLevel) {
    std::string text = kManifest;
    const std::string mark = "@LEVEL@";
    return text.replace(text.find(mark), mark.size(), executionLevel);
}

std::string versionResource(const Texts& texts) {
    std::string fixed;
    putNumber(fixed, kFixedVersionSignature, 4);
    putNumber(fixed, 0x00010000u, 4);                // structure version
    for (const std::uint16_t* v : {fileVersionPartsOf(texts), productVersionPartsOf(texts)}) {
        putNumber(fixed, (std::uint32_t{v[0]} << 16) | v[1], 4);
        putNumber(fixed, (std::uint32_t{v[2]} << 16) | v[3], 4);
    }
    putNumber(fixed, 0x3F, 4);          // flags mask
    putNumber(fixed, 0, 4);             // flags
    putNumber(fixed, 0x00040004u, 4);   // Windows NT, 32-bit API
    putNumber(fixed, 1, 4);             // an application
    putNumber(fixed, 0, 4);             // subtype
    putNumber(fixed, 0, 4);             // date, left out
    putNumber(fixed, 0, 4);

    std::vector<std::string> pairs = {
        stringNode(u"CompanyName", texts.company),
        stringNode(u"FileDescription", descriptionOf(texts)),
        stringNode(u"FileVersion", fileVersionWordsOf(texts)),
    };
    if (!texts.copyright.empty()) pairs.push_back(stringNode(u"LegalCopyright", texts.copyright));
    pairs.push_back(stringNode(u"ProductName", texts.product));
    pairs.push_back(stringNode(u"ProductVersion", productVersionWordsOf(texts)));
    std::string strings = versionNode(u"040904b0", "", 0, 1, pairs);
    std::string translation;
    putNumber(translation, kLanguageEnglishUs, 2);
    putNumber(translation, 1200, 2);  // UTF-16
    std::string variables = versionNode(u"VarFileInfo", "", 0, 1, {versionNode(u"Translation", translation, 4, 0, {})});
    return versionNode(u"VS_VERSION_INFO", fixed, static_cast<std::uint16_t>(fixed.size()), 0,
                       {versionNode(u"StringFileInfo", "", 0, 1, {strings}), variables});
}

std::string groupIcon(const std::vector<IconImage>& icons) {
    std::string group;
    putNumber(group, 0, 2);
    putNumber(group, 1, 2);
    putNumber(group, icons.size(), 2);
    for (std::size_t i = 0; i < icons.size(); ++i) {
        const IconImage& icon = icons[i];
        group += static_cast<char>(icon.width);
        group += static_cast<char>(icon.height);
        group += static_cast<char>(icon.colors);
        group += static_cast<char>(icon.reserved);
        putNumber(group, icon.planes, 2);
        putNumber(group, icon.bitCount, 2);
        putNumber(group, icon.data.size(), 4);
        putNumber(group, i + 1, 2);  // the RT_ICON resource's name
    }
    return group;
}

void putDirectoryHeader(std::string& out, std::size_t entries) {
    putNumber(out, 0, 4);  // characteristics
    putNumber(out, 0, 4);  // no time stamp
    putNumber(out, 0, 4);  // version
    putNumber(out, 0, 2);  // named entries
    putNumber(out, entries, 2);
}

}  // namespace

bool isIconImageData(const std::string& data) {
    bool png = data.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
    bool bitmap = data.size() >= 4 && getNumber(data, 0, 4) == 40;
    return png || bitmap;
}

void readIconEntryHeader(const std::string& bytes, std::size_t at, IconImage& image) {
    image.width = static_cast<std::uint8_t>(bytes[at]);
    image.height = static_cast<std::uint8_t>(bytes[at + 1]);
    image.colors = static_cast<std::uint8_t>(bytes[at + 2]);
    image.reserved = static_cast<std::uint8_t>(bytes[at + 3]);
    image.planes = static_cast<std::uint16_t>(getNumber(bytes, at + 4, 2));
    image.bitCount = static_cast<std::uint16_t>(getNumber(bytes, at + 6, 2));
}

bool parseIco(const std::string& bytes, std::vector<IconImage>& images, std::string& reason) {
    images.clear();
    if (bytes.size() < 6 || getNumber(bytes, 0, 2) != 0 || getNumber(bytes, 2, 2) != 1) {
        reason = "not an .ico file (no icon directory at its start)";
        return false;
    }
    std::size_t count = static_cast<std::size_t>(getNumber(bytes, 4, 2));
    if (count == 0 || bytes.size() < 6 + 16 * count) {
        reason = count == 0 ? "holds no images" : "its directory is cut short";
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t at = 6 + 16 * i;
        IconImage image;
        readIconEntryHeader(bytes, at, image);
        std::uint64_t size = getNumber(bytes, at + 8, 4);
        std::uint64_t offset = getNumber(bytes, at + 12, 4);
        if (size < 8 || offset < 6 + 16 * count || offset > bytes.size() || size > bytes.size() - offset) {
            reason = "image " + std::to_string(i + 1) + " lies outside the file";
            return false;
        }
        image.data = bytes.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
        if (!isIconImageData(image.data)) {
            reason = "image " + std::to_string(i + 1) + " is neither a bitmap nor a PNG";
            return false;
        }
        images.push_back(std::move(image));
    }
    return true;
}

std::string buildResources(const Texts& texts, const std::vector<IconImage>& icons, const std::string& executionLevel,
                           std::uint32_t rva) {
    // type -> name -> data; one language each. std::map keeps the ascending order the
    // format wants.
    std::map<std::uint32_t, std::map<std::uint32_t, std::string>> tree;
    for (std::size_t i = 0; i < icons.size(); ++i) tree[kTypeIcon][static_cast<std::uint32_t>(i + 1)] = icons[i].data;
    tree[kTypeGroupIcon][1] = groupIcon(icons);
    tree[kTypeVersion][1] = versionResource(texts);
    tree[kTypeManifest][1] = manifest(executionLevel);

    std::size_t names = 0;
    for (const auto& type : tree) names += type.second.size();
    const std::size_t root = 16 + 8 * tree.size();
    std::size_t typeDirectories = 0;
    for (const auto& type : tree) typeDirectories += 16 + 8 * type.second.size();
    const std::size_t languageDirectories = names * (16 + 8);
    const std::size_t dataEntriesAt = root + typeDirectories + languageDirectories;
    std::size_t dataAt = alignUp(dataEntriesAt + 16 * names, 8);

    std::string out;
    putDirectoryHeader(out, tree.size());
    std::size_t nextType = root;
    for (const auto& type : tree) {
        putNumber(out, type.first, 4);
        putNumber(out, kSubdirectory | nextType, 4);
        nextType += 16 + 8 * type.second.size();
    }
    std::size_t nextLanguage = root + typeDirectories;
    for (const auto& type : tree) {
        putDirectoryHeader(out, type.second.size());
        for (const auto& name : type.second) {
            putNumber(out, name.first, 4);
            putNumber(out, kSubdirectory | nextLanguage, 4);
            nextLanguage += 16 + 8;
        }
    }
    std::size_t nextEntry = dataEntriesAt;
    for (const auto& type : tree) {
        for (std::size_t i = 0; i < type.second.size(); ++i) {
            putDirectoryHeader(out, 1);
            putNumber(out, kLanguageEnglishUs, 4);
            putNumber(out, nextEntry, 4);
            nextEntry += 16;
        }
    }
    std::string data;
    for (const auto& type : tree) {
        for (const auto& name : type.second) {
            putNumber(out, rva + dataAt + data.size(), 4);
            putNumber(out, name.second.size(), 4);
            putNumber(out, 0, 4);  // code page
            putNumber(out, 0, 4);
            data += name.second;
            data.resize(alignUp(data.size(), 8), '\0');
        }
    }
    out.resize(dataAt, '\0');
    return out + data;
}

}  // namespace pack
