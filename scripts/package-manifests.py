#!/usr/bin/env python3
"""Writes the winget and Scoop manifests of a Windows release zip.

    package-manifests.py <zip> <release-url> <out-dir>

The zip is downloaded from <release-url>/<zip's file name>. Writes, in
<out-dir>: winget's three files (version, default locale, installer: a
portable program inside a zip, with the command alias brenvo-proxy) and
brenvo-proxy.json for Scoop. Version and SHA-256 come from the zip itself.
The project's page (Scoop's required homepage, winget's PackageUrl) is
BRENVO_HOMEPAGE when set, else the release's folder.
"""

import hashlib
import json
import os
import re
import sys

IDENTIFIER = "Brenvo.brenvo-proxy"
MANIFEST_VERSION = "1.6.0"
PUBLISHER = "the brenvo-proxy developers"
DESCRIPTION = "Local plain-TCP endpoints for Brenvo CTF challenge instances served over TLS"
# The copyright file grants no licence yet.
LICENSE = "Proprietary"
ZIP_NAME = re.compile(r"^brenvo-proxy-(?P<version>[0-9]+\.[0-9]+\.[0-9]+)-windows-x86_64\.zip$")


def fail(message):
    print(f"package-manifests: {message}", file=sys.stderr)
    sys.exit(1)


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def checked_https(variable, url):
    # Package managers use it unattended: it must be a plain https address.
    if not re.fullmatch(r"https://[^\s\"'<>\\]+", url):
        fail(f"{variable} must be an https:// address without spaces or quotes, not {url!r}")
    return url


def download_url(release_url, zip_file):
    return checked_https("BRENVO_RELEASE_URL", release_url).rstrip("/") + "/" + zip_file


def homepage(release_url):
    page = os.environ.get("BRENVO_HOMEPAGE", "")
    return checked_https("BRENVO_HOMEPAGE", page) if page else checked_https("BRENVO_RELEASE_URL", release_url)


def yaml_text(value):
    # Double-quoted YAML scalars take JSON's escapes.
    return json.dumps(value, ensure_ascii=False)


def winget_file(schema, fields):
    lines = [f"# yaml-language-server: $schema=https://aka.ms/winget-manifest.{schema}.{MANIFEST_VERSION}.schema.json", ""]
    for key, value in fields:
        lines.append(f"{key}:{value}" if value.startswith("\n") else f"{key}: {value}")
    return "\n".join(lines) + "\n"


def winget_manifests(version, url, sha256, folder, page):
    head = [("PackageIdentifier", IDENTIFIER), ("PackageVersion", yaml_text(version))]
    tail = [("ManifestVersion", MANIFEST_VERSION)]
    exe = folder + "\\brenvo-proxy.exe"
    return {
        f"{IDENTIFIER}.yaml": winget_file("version", head + [("DefaultLocale", "en-US"), ("ManifestType", "version")] + tail),
        f"{IDENTIFIER}.locale.en-US.yaml": winget_file("defaultLocale", head + [
            ("PackageLocale", "en-US"),
            ("Publisher", yaml_text(PUBLISHER)),
            ("PackageName", "brenvo-proxy"),
            ("PackageUrl", yaml_text(page)),
            ("License", LICENSE),
            ("ShortDescription", yaml_text(DESCRIPTION)),
            ("Moniker", "brenvo-proxy"),
            ("ManifestType", "defaultLocale"),
        ] + tail),
        f"{IDENTIFIER}.installer.yaml": winget_file("installer", head + [
            ("InstallerType", "zip"),
            ("NestedInstallerType", "portable"),
            ("NestedInstallerFiles", f"\n- RelativeFilePath: {yaml_text(exe)}\n  PortableCommandAlias: brenvo-proxy"),
            ("Installers", f"\n- Architecture: x64\n  InstallerUrl: {yaml_text(url)}\n  InstallerSha256: {sha256.upper()}"),
            ("ManifestType", "installer"),
        ] + tail),
    }


def scoop_manifest(version, url, sha256, folder, page):
    return {
        "version": version,
        "description": DESCRIPTION,
        "homepage": page,
        "license": LICENSE,
        "url": url,
        "hash": sha256,
        "extract_dir": folder,
        "bin": "brenvo-proxy.exe",
    }


def main(argv):
    if len(argv) != 4:
        fail("usage: package-manifests.py <zip> <release-url> <out-dir>")
    zip_path, release_url, out_dir = argv[1:]
    zip_file = os.path.basename(zip_path)
    named = ZIP_NAME.match(zip_file)
    if not named:
        fail(f"{zip_file} is not named like brenvo-proxy-<version>-windows-x86_64.zip")
    version = named["version"]
    folder = zip_file[: -len(".zip")]
    url = download_url(release_url, zip_file)
    sha256 = sha256_of(zip_path)
    page = homepage(release_url)

    os.makedirs(out_dir, exist_ok=True)
    for name, text in winget_manifests(version, url, sha256, folder, page).items():
        with open(os.path.join(out_dir, name), "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
    with open(os.path.join(out_dir, "brenvo-proxy.json"), "w", encoding="utf-8", newline="\n") as f:
        json.dump(scoop_manifest(version, url, sha256, folder, page), f, indent=4)
        f.write("\n")
    print(out_dir)


if __name__ == "__main__":
    main(sys.argv)
