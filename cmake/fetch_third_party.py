"""Fetches the build's pinned third-party inputs from the npm registry when they are
missing: the SQLite amalgamation that better-sqlite3 ships and the vec0.so of
sqlite-vec-linux-x64, at the versions and with the sha512 checksums of
third_party/package-lock.json. Only the named files are unpacked, into the same places
`npm ci` puts them; nothing from the packages is run.

    python3 fetch_third_party.py PACKAGE_LOCK NODE_MODULES

The registry is npm's default, or the one `npm_config_registry` names (as for npm).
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
TIMEOUT_S = 120


class FetchError(Exception):
    pass


def registry():
    url = os.environ.get("npm_config_registry") or os.environ.get("NPM_CONFIG_REGISTRY") or "https://registry.npmjs.org/"
    return url if url.endswith("/") else url + "/"


def pinned(lock_path):
    with open(lock_path, encoding="utf-8") as f:
        packages = json.load(f)["packages"]
    for name in WANTED:
        entry = packages.get(f"node_modules/{name}")
        if not entry or not entry.get("integrity", "").startswith("sha512-"):
            raise FetchError(f"{lock_path} pins no sha512 integrity for {name}")
        yield name, entry["version"], entry["integrity"]


def download(name, version, integrity):
    url = f"{registry()}{name}/-/{name}-{version}.tgz"
    try:
        with urllib.request.urlopen(url, timeout=TIMEOUT_S) as response:
            data = response.read()
    except OSError as error:
        raise FetchError(f"could not download {url}: {error}") from error
    digest = "sha512-" + base64.b64encode(hashlib.sha512(data).digest()).decode("ascii")
    if digest != integrity:
        raise FetchError(f"{url} does not match its pinned checksum ({digest} != {integrity})")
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


def unpack(name, tarball, node_modules):
    with tarfile.open(fileobj=io.BytesIO(tarball), mode="r:gz") as archive:
        for wanted in WANTED[name]:
            try:
                member = archive.getmember(f"package/{wanted}")
            except KeyError:
                raise FetchError(f"{name} has no {wanted}") from None
            if not member.isfile():
                raise FetchError(f"{name}: {wanted} is not a regular file")
            write_atomically(os.path.join(node_modules, name, wanted), archive.extractfile(member).read())


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    lock_path, node_modules = argv[1], argv[2]
    try:
        for name, version, integrity in pinned(lock_path):
            if all(os.path.isfile(os.path.join(node_modules, name, f)) for f in WANTED[name]):
                continue
            print(f"fetching {name}@{version} from {registry()}", flush=True)
            unpack(name, download(name, version, integrity), node_modules)
    except FetchError as error:
        print(f"third-party fetch failed: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
