#!/usr/bin/env python3
"""Checks of the tree generator: python3 -m unittest bench/test_gen_tree.py"""

import hashlib
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gen_tree  # noqa: E402


def tree_digest(root):
    digest = hashlib.sha256()
    for folder, _, files in sorted(os.walk(root)):
        for name in sorted(files):
            path = os.path.join(folder, name)
            digest.update(os.path.relpath(path, root).encode())
            with open(path, "rb") as f:
                digest.update(f.read())
    return digest.hexdigest()


class FullModel(unittest.TestCase):
    def test_sizes_match_the_payload_profile(self):
        sizes, empty = gen_tree.model_sizes(1.0)
        self.assertEqual(len(sizes) + empty, gen_tree.FULL_FILES)
        self.assertEqual(empty, gen_tree.FULL_EMPTY)
        self.assertEqual(sum(sizes), gen_tree.FULL_TOTAL)
        self.assertEqual(max(sizes), gen_tree.FULL_LARGEST)
        self.assertGreaterEqual(min(sizes), 1)

    def test_scaled_models_keep_the_mean_file_size(self):
        full_mean = gen_tree.FULL_TOTAL / gen_tree.FULL_FILES
        for scale in (0.01, 0.05, 0.25, 0.5):
            with self.subTest(scale=scale):
                sizes, empty = gen_tree.model_sizes(scale)
                self.assertEqual(len(sizes) + empty, round(gen_tree.FULL_FILES * scale))
                self.assertEqual(sum(sizes), round(gen_tree.FULL_TOTAL * scale))
                self.assertGreaterEqual(empty, 1)
                self.assertAlmostEqual(sum(sizes) / (len(sizes) + empty) / full_mean, 1, 1)

    def test_names_keep_the_limits_and_differ_without_regard_to_case(self):
        files = gen_tree.layout(1.0, 7, 250_000)
        names = [f["name"] for f in files]
        self.assertEqual(names[0], gen_tree.MAIN_NAME)
        self.assertEqual(max(len(n) for n in names), gen_tree.NAME_LIMIT)
        self.assertEqual(max(n.count("/") for n in names), gen_tree.SEPARATOR_LIMIT)
        self.assertEqual(len({n.lower() for n in names}), len(names))
        self.assertTrue(all(n.isascii() and not n.startswith("/") for n in names))


class SmallFileProfile(unittest.TestCase):
    def test_package_tree_of_small_files_and_one_large_executable(self):
        files = gen_tree.small_layout(1.0, 7, 250_000)
        names = [f["name"] for f in files]
        others = files[1:]
        self.assertEqual(names[0], gen_tree.MAIN_NAME)
        self.assertGreaterEqual(files[0]["size"], 250_000 + 40_000_000)
        self.assertGreaterEqual(len(others), 3000)
        self.assertTrue(all(1000 <= f["size"] <= 200_000 for f in others))
        # Heavy-tailed: most files are small, yet the tail reaches near the top.
        sizes = sorted(f["size"] for f in others)
        self.assertLess(sizes[len(sizes) // 2], 5000)
        self.assertGreater(sizes[-1], 150_000)
        self.assertEqual(max(n.count("/") for n in names), gen_tree.SMALL_DEPTH)
        self.assertLessEqual(max(len(n) for n in names), gen_tree.NAME_LIMIT)
        self.assertEqual(len({n.lower() for n in names}), len(names))
        self.assertTrue(all(n.startswith(gen_tree.SMALL_ROOT + "/") for n in names[1:]))

    def test_executable_keeps_its_own_bytes_at_its_head(self):
        out = tempfile.mkdtemp()
        self.addCleanup(lambda: __import__("shutil").rmtree(out))
        exe = os.path.join(out, "app.exe")
        with open(exe, "wb") as f:
            f.write(b"MZ" + bytes(range(256)) * 10)
        manifest = gen_tree.generate(os.path.join(out, "tree"), 0.01, 3, exe, "small")
        with open(os.path.join(out, "tree", "app", gen_tree.MAIN_NAME), "rb") as f:
            written = f.read()
        with open(exe, "rb") as f:
            head = f.read()
        self.assertEqual(written[:len(head)], head)
        self.assertEqual(len(written), manifest["entries"][0]["size"])
        self.assertGreater(len(written), len(head) + 1_000_000)


class Generation(unittest.TestCase):
    def generate(self, seed):
        out = tempfile.mkdtemp()
        self.addCleanup(lambda: __import__("shutil").rmtree(out))
        manifest = gen_tree.generate(out, 0.002, seed)
        return manifest, os.path.join(out, "app")

    def test_same_seed_same_bytes_other_seed_other_bytes(self):
        first, first_root = self.generate(3)
        again, again_root = self.generate(3)
        other, other_root = self.generate(4)
        self.assertEqual(tree_digest(first_root), tree_digest(again_root))
        self.assertNotEqual(tree_digest(first_root), tree_digest(other_root))
        self.assertEqual(first["entries"], again["entries"])

    def test_files_on_disk_are_the_manifest(self):
        manifest, root = self.generate(5)
        for entry in manifest["entries"]:
            path = os.path.join(root, entry["name"])
            self.assertEqual(os.path.getsize(path), entry["size"], entry["name"])
        self.assertEqual(manifest["empty_files"],
                         sum(1 for e in manifest["entries"] if e["size"] == 0))


if __name__ == "__main__":
    unittest.main()
