"""The icon fetcher trusts nothing it downloads: a tarball whose sha512 differs from the lock file is refused before
anything is unpacked, and an entry that would land outside the package's folder, or a link, never lands anywhere."""
import base64
import hashlib
import importlib.util
import io
import os
import pathlib
import tarfile
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "fetch_icons.py"
loader_info = importlib.util.spec_from_file_location("fetch_icons", SCRIPT)
fetch_icons = importlib.util.module_from_spec(loader_info)
loader_info.loader.exec_module(fetch_icons)


def tarball(entries):
    """entries: (name, bytes) for files, (name, None) for a symlink to /etc/passwd."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w:gz") as tar:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            if data is None:
                info.type, info.linkname = tarfile.SYMTYPE, "/etc/passwd"
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return raw.getvalue()


def sha512(data):
    return base64.b64encode(hashlib.sha512(data).digest()).decode()


class FetchIcons(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.dir.name)
        registry = self.root / "registry" / "icons" / "-"
        registry.mkdir(parents=True)
        self.tgz = registry / "icons-1.0.0.tgz"
        fetch_icons.REGISTRY = (self.root / "registry").as_uri()

    def tearDown(self):
        self.dir.cleanup()

    def test_a_tarball_that_differs_from_the_lock_is_refused(self):
        data = tarball([("package/icons/play.svg", b"<svg/>")])
        self.tgz.write_bytes(data)
        self.assertEqual(fetch_icons.fetch("icons", "1.0.0", sha512(data)), data)
        self.tgz.write_bytes(data[:-1] + bytes([data[-1] ^ 1]))
        with self.assertRaises(SystemExit):
            fetch_icons.fetch("icons", "1.0.0", sha512(data))

    def test_entries_outside_the_package_and_links_never_land(self):
        cases = [
            ("parent path", [("package/../../escaped.svg", b"x")], True),
            ("absolute path", [("/tmp/escaped.svg", b"x")], True),
            ("link", [("package/icons/link.svg", None)], False),
        ]
        for label, entries, refused in cases:
            with self.subTest(label):
                target = self.root / ("out-" + label.replace(" ", "-"))
                target.mkdir()
                data = tarball(entries + [("package/icons/play.svg", b"<svg/>")])
                if refused:
                    with self.assertRaises(SystemExit):
                        fetch_icons.unpack(data, str(target))
                else:
                    fetch_icons.unpack(data, str(target))
                    self.assertEqual((target / "icons" / "play.svg").read_bytes(), b"<svg/>")
                found = [p for p in self.root.rglob("*") if "escaped" in p.name or p.is_symlink()]
                self.assertEqual(found, [])

    def test_unknown_package_names_in_the_lock_are_refused(self):
        for name in ["../x", "a/b", ""]:
            with self.subTest(name), self.assertRaises(SystemExit):
                list(fetch_icons.locked_packages(
                    {"packages": {"node_modules/" + name: {"version": "1", "integrity": "sha512-AA=="}}}))


if __name__ == "__main__":
    unittest.main()
