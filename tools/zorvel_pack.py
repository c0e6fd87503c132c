"""./zorvel pack: from an application directory (or a ready block) to one launcher executable.

The launcher's layers are built once per target by CMake; this step only packs the block,
generates the few sources that carry the build's own texts, and links."""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TARGETS = ("linux-x64", "windows-x64")
DEFAULT_SPEC = {
    "linux-x64": "{CACHE_DIR}/Velmorand/{VERSION}",
    "windows-x64": "{CACHE_DIR}\\Velmorand\\{VERSION}",
}
VERSION_PATTERN = re.compile(r"^\d{1,5}(\.\d{1,5}){3}$")

MANIFEST = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <assemblyIdentity type="win32" name="Mini" version="1.0.0.0" processorArchitecture="amd64"/>
  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3">
    <security>
      <requestedPrivileges>
        <requestedExecutionLevel level="asInvoker" uiAccess="false"/>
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
"""


def fail(message):
    print(f"zorvel pack: {message}", file=sys.stderr)
    sys.exit(1)


def check_text(option, value):
    """Texts go into generated sources; refuse what could change their meaning there."""
    if not value or any(ord(c) < 0x20 or c in '"\\' for c in value):
        fail(f"{option} {value!r}: must be non-empty, without control characters, quotes or backslashes")
    return value


def wide_array(name, text):
    units = text.encode("utf-16-le")
    values = [units[i] | units[i + 1] << 8 for i in range(0, len(units), 2)] + [0]
    return f"const WideChar {name}[] = {{{', '.join(hex(v) for v in values)}}};\n"


def settings_source(settings):
    return (
        '#include "support/build_settings.h"\n\nextern "C" {\n'
        + wide_array("BuildTargetSpec", settings["spec"])
        + wide_array("BuildCompany", settings["company"])
        + wide_array("BuildProduct", settings["product"])
        + wide_array("BuildFileVersion", settings["version"])
        + wide_array("BuildProductVersion", settings["version"])
        + "const unsigned char* AttachedIndex = nullptr;\nunsigned long long AttachedIndexLength = 0;\n"
        + "}\n"
    )


def attached_data_source(target):
    section = '.section .rdata,"dr"' if target == "windows-x64" else '.section .rodata,"a"'
    source = f"""{section}
    .globl AttachedData
    .balign 16
AttachedData:
    .incbin "attached.bin"
AttachedDataEnd:
    .globl AttachedDataLength
    .balign 8
AttachedDataLength:
    .quad AttachedDataEnd - AttachedData
"""
    if target == "linux-x64":
        source += '    .section .note.GNU-stack,"",@progbits\n'
    return source


def resource_source(settings):
    numbers = settings["version"].replace(".", ",")
    return f"""#pragma code_page(65001)
#include <winver.h>
1 24 "launcher.manifest"
1 ICON "launcher.ico"
VS_VERSION_INFO VERSIONINFO
FILEVERSION {numbers}
PRODUCTVERSION {numbers}
FILEFLAGSMASK 0x3f
FILEOS VOS_NT_WINDOWS32
FILETYPE VFT_APP
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "CompanyName", "{settings['company']}"
      VALUE "FileDescription", "{settings['product']}"
      VALUE "FileVersion", "{settings['version']}"
      VALUE "ProductName", "{settings['product']}"
      VALUE "ProductVersion", "{settings['version']}"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
"""


def run(command, cwd):
    result = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        fail(f"{os.path.basename(command[0])} failed:\n{result.stdout}")


def main():
    parser = argparse.ArgumentParser(prog="./zorvel pack", description=__doc__)
    parser.add_argument("--app", help="the application directory")
    parser.add_argument("--main", help="the file to run, relative to the application directory")
    parser.add_argument("--block", help="link this attached-data block exactly as it stands, unchecked")
    parser.add_argument("--target", required=True, choices=TARGETS)
    parser.add_argument("--out", required=True)
    parser.add_argument("--level", type=int, default=19)
    parser.add_argument("--threads", type=int)
    parser.add_argument("--company", default="Zorvel")
    parser.add_argument("--product", default="Velmorand")
    parser.add_argument("--version", default="1.12.3.0")
    parser.add_argument("--spec", help="where the application is unpacked (default: the product's cache folder)")
    options = parser.parse_args()

    if bool(options.block) == bool(options.app or options.main):
        fail("give either --app and --main, or --block")
    if options.app and not options.main:
        fail("--app needs --main")
    if not VERSION_PATTERN.match(options.version) or any(int(p) > 65535 for p in options.version.split(".")):
        fail(f"--version {options.version!r}: must be four numbers up to 65535, as in 1.12.3.0")
    settings = {
        "company": check_text("--company", options.company),
        "product": check_text("--product", options.product),
        "version": options.version,
        "spec": options.spec or DEFAULT_SPEC[options.target],
    }
    if "\0" in settings["spec"]:
        fail("--spec must not hold a zero character")

    build_dir = os.path.join(ROOT, "build", options.target)
    recipe_path = os.path.join(build_dir, "launcher-recipe.json")
    if not os.path.exists(recipe_path):
        fail(f"{options.target} is not built yet: run ./zorvel build")
    with open(recipe_path) as f:
        recipe = json.load(f)

    out = os.path.abspath(options.out)
    with tempfile.TemporaryDirectory(prefix="zorvel-pack-") as work:
        block = os.path.join(work, "attached.bin")
        if options.block:
            shutil.copyfile(options.block, block)
        else:
            packer = os.path.join(ROOT, "build", "linux-x64", "zorvel-pack")
            command = [packer, "--app", options.app, "--main", options.main, "--out", block,
                       "--level", str(options.level)]
            if options.threads is not None:
                command += ["--threads", str(options.threads)]
            if subprocess.run(command).returncode != 0:
                sys.exit(1)

        with open(os.path.join(work, "settings.cpp"), "w") as f:
            f.write(settings_source(settings))
        with open(os.path.join(work, "attached.S"), "w") as f:
            f.write(attached_data_source(options.target))
        cxx = recipe["cxx"]
        objects = ["settings.o", "attached.o"]
        run([cxx, "-std=c++17", "-O2", "-I", recipe["source_dir"], "-c", "settings.cpp", "-o", "settings.o"], work)
        run([cxx, "-c", "attached.S", "-o", "attached.o"], work)
        if options.target == "windows-x64":
            with open(os.path.join(work, "launcher.manifest"), "w") as f:
                f.write(MANIFEST)
            run([sys.executable, os.path.join(ROOT, "tools", "make_icon.py"), "launcher.ico"], work)
            with open(os.path.join(work, "resources.rc"), "w", encoding="utf-8") as f:
                f.write(resource_source(settings))
            run([recipe["windres"], "resources.rc", "-O", "coff", "-o", "resources.o"], work)
            objects.append("resources.o")
        linked = os.path.join(work, "launcher.out")
        # The entry is taken whole: on Windows the C runtime asks for it only after the
        # layers have been searched.
        entry = ["-Wl,--whole-archive", recipe["entry"], "-Wl,--no-whole-archive"]
        run([cxx, "-o", linked] + objects + entry + recipe["libraries"] + recipe["link_flags"], work)
        os.makedirs(os.path.dirname(out) or ".", exist_ok=True)
        shutil.move(linked, out)
        os.chmod(out, 0o755)
    print(f"built {options.target} launcher: {out}")


if __name__ == "__main__":
    main()
