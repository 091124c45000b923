"""The package's own build backend: a pure-Python wheel made with the
standard library alone, so `pip install` from the sources needs nothing
from a package index (no setuptools, no wheel) and works offline.

It packs the `yxcomm` folder and the metadata of pyproject.toml's
[project] table (the plain `key = "text"` entries, the licence and the
classifiers, all it holds).
"""

import base64
import hashlib
import io
import os
import re
import tarfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "yxcomm"
# Reproducible archives: the time of SOURCE_DATE_EPOCH, else zip's earliest.
EPOCH = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))


def _project():
    with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as f:
        text = f.read()
    table = re.search(r"^\[project\]\n(.*?)(?=^\[|\Z)", text, re.S | re.M).group(1)
    fields = dict(re.findall(r'^([\w-]+) = "(.*)"$', table, re.M))
    licence = re.search(r'^license = \{text = "(.*)"\}$', table, re.M)
    fields["license"] = licence.group(1) if licence else ""
    listed = re.search(r"^classifiers = \[(.*?)\]", table, re.S | re.M)
    fields["classifiers"] = re.findall(r'"(.*?)"', listed.group(1)) if listed else []
    return fields


def _metadata(project):
    lines = ["Metadata-Version: 2.1", "Name: " + project["name"],
             "Version: " + project["version"], "Summary: " + project.get("description", ""),
             "License: " + project["license"],
             "Requires-Python: " + project.get("requires-python", ">=3")]
    lines += ["Classifier: " + c for c in project["classifiers"]]
    readme = project.get("readme")
    body = ""
    if readme:
        lines.append("Description-Content-Type: text/markdown")
        with open(os.path.join(ROOT, readme), encoding="utf-8") as f:
            body = f.read()
    return "\n".join(lines) + "\n\n" + body


def _package_files():
    folder = os.path.join(ROOT, PACKAGE)
    for name in sorted(os.listdir(folder)):
        if name.endswith(".py") or name == "py.typed":
            yield PACKAGE + "/" + name, os.path.join(folder, name)


def _add(archive, name, data):
    info = zipfile.ZipInfo(name, time.gmtime(max(EPOCH, 315532800))[:6])
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = 0o644 << 16
    archive.writestr(info, data)


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _project()
    dist_info = "%s-%s.dist-info" % (project["name"], project["version"])
    wheel_name = "%s-%s-py3-none-any.whl" % (project["name"], project["version"])
    entries = []
    for name, path in _package_files():
        with open(path, "rb") as f:
            entries.append((name, f.read()))
    entries.append((dist_info + "/METADATA", _metadata(project).encode("utf-8")))
    entries.append((dist_info + "/WHEEL", b"Wheel-Version: 1.0\nGenerator: yxcomm_build\n"
                    b"Root-Is-Purelib: true\nTag: py3-none-any\n"))
    record = [_record_line(name, data) for name, data in entries]
    record.append(dist_info + "/RECORD,,")
    entries.append((dist_info + "/RECORD", ("\n".join(record) + "\n").encode("utf-8")))
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w") as archive:
        for name, data in entries:
            _add(archive, name, data)
    return wheel_name


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    base = "%s-%s" % (project["name"], project["version"])
    members = [("pyproject.toml", os.path.join(ROOT, "pyproject.toml")),
               ("README.md", os.path.join(ROOT, "README.md")),
               ("_build/yxcomm_build.py", os.path.abspath(__file__))]
    members += list(_package_files())
    with tarfile.open(os.path.join(sdist_directory, base + ".tar.gz"), "w:gz") as archive:
        for name, path in members:
            with open(path, "rb") as f:
                data = f.read()
            info = tarfile.TarInfo(base + "/" + name)
            info.size, info.mtime, info.mode = len(data), EPOCH, 0o644
            archive.addfile(info, io.BytesIO(data))
        metadata = _metadata(project).encode("utf-8")
        info = tarfile.TarInfo(base + "/PKG-INFO")
        info.size, info.mtime, info.mode = len(metadata), EPOCH, 0o644
        archive.addfile(info, io.BytesIO(metadata))
    return base + ".tar.gz"
