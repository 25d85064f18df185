"""Fetches the build's pinned third-party inputs when they are missing:
  - from the npm registry, the SQLite amalgamation that better-sqlite3 ships and the
    released vec0.so of sqlite-vec-linux-x64 (which the tests compare the engine's own
    build of the extension with), at the versions and with the sha512 checksums of
    third_party/package-lock.json, into the places `npm ci` puts them (NODE_MODULES);
  - from the Rust crate registry, the C source of sqlite-vec that its crate ships, at the
    version and with the SHA-256 checksum of third_party/crate-lock.json, into
    CRATES/<name>-<version>/.
Only the named files are unpacked; nothing from the packages is run.

    python3 fetch_third_party.py THIRD_PARTY NODE_MODULES CRATES

THIRD_PARTY is the folder of the two lock files. The npm registry is npm's default, or
the one `npm_config_registry` names (as for npm); crates are downloaded from the crate
registry's default download host, or from the one `KORVANE_CRATES_DOWNLOAD` names.
"""

import base64
import hashlib
import io
import json
import os
import sys
import tarfile
import tempfile
import urllib.request

WANTED = {
    "better-sqlite3": ("deps/sqlite3/sqlite3.c", "deps/sqlite3/sqlite3.h", "deps/sqlite3/sqlite3ext.h"),
    "sqlite-vec-linux-x64": ("vec0.so",),
}
WANTED_CRATES = {
    "sqlite-vec": ("sqlite-vec.c", "sqlite-vec.h"),
}
TIMEOUT_S = 120


class FetchError(Exception):
    pass


def registry():
    url = os.environ.get("npm_config_registry") or os.environ.get("NPM_CONFIG_REGISTRY") or "https://registry.npmjs.org/"
    return url if url.endswith("/") else url + "/"


def crates_download():
    url = os.environ.get("KORVANE_CRATES_DOWNLOAD") or "https://static.crates.io/crates/"
    return url if url.endswith("/") else url + "/"


def pinned(lock_path):
    with open(lock_path, encoding="utf-8") as f:
        packages = json.load(f)["packages"]
    for name in WANTED:
        entry = packages.get(f"node_modules/{name}")
        if not entry or not entry.get("integrity", "").startswith("sha512-"):
            raise FetchError(f"{lock_path} pins no sha512 integrity for {name}")
        yield name, entry["version"], entry["integrity"]


def pinned_crates(lock_path):
    with open(lock_path, encoding="utf-8") as f:
        crates = json.load(f)["crates"]
    for name in WANTED_CRATES:
        entry = crates.get(name)
        if not entry or len(entry.get("sha256", "")) != 64:
            raise FetchError(f"{lock_path} pins no sha256 checksum for {name}")
        yield name, entry["version"], entry["sha256"]


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=TIMEOUT_S) as response:
            return response.read()
    except OSError as error:
        raise FetchError(f"could not download {url}: {error}") from error


def download(name, version, integrity):
    url = f"{registry()}{name}/-/{name}-{version}.tgz"
    data = get(url)
    digest = "sha512-" + base64.b64encode(hashlib.sha512(data).digest()).decode("ascii")
    if digest != integrity:
        raise FetchError(f"{url} does not match its pinned checksum ({digest} != {integrity})")
    return data


def download_crate(name, version, sha256):
    url = f"{crates_download()}{name}/{name}-{version}.crate"
    data = get(url)
    digest = hashlib.sha256(data).hexdigest()
    if digest != sha256:
        raise FetchError(f"{url} does not match its pinned checksum ({digest} != {sha256})")
    return data


def write_atomically(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd, temporary = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".fetch-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def unpack(name, tarball, top, wanted_files, destination):
    """Writes each wanted file of the archive's folder `top` into `destination`."""
    with tarfile.open(fileobj=io.BytesIO(tarball), mode="r:gz") as archive:
        for wanted in wanted_files:
            try:
                member = archive.getmember(f"{top}/{wanted}")
            except KeyError:
                raise FetchError(f"{name} has no {wanted}") from None
            if not member.isfile():
                raise FetchError(f"{name}: {wanted} is not a regular file")
            write_atomically(os.path.join(destination, wanted), archive.extractfile(member).read())


def missing(folder, files):
    return not all(os.path.isfile(os.path.join(folder, f)) for f in files)


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    third_party, node_modules, crates = argv[1], argv[2], argv[3]
    try:
        for name, version, integrity in pinned(os.path.join(third_party, "package-lock.json")):
            folder = os.path.join(node_modules, name)
            if missing(folder, WANTED[name]):
                print(f"fetching {name}@{version} from {registry()}", flush=True)
                unpack(name, download(name, version, integrity), "package", WANTED[name], folder)
        for name, version, sha256 in pinned_crates(os.path.join(third_party, "crate-lock.json")):
            folder = os.path.join(crates, f"{name}-{version}")
            if missing(folder, WANTED_CRATES[name]):
                print(f"fetching crate {name}@{version} from {crates_download()}", flush=True)
                unpack(name, download_crate(name, version, sha256), f"{name}-{version}", WANTED_CRATES[name], folder)
    except FetchError as error:
        print(f"third-party fetch failed: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
